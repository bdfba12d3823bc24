#include "app/auto_import/settings.h"

#include <nlohmann/json.hpp>

#include "app/auto_import/records.h"
#include "app/core/record_reader.h"
#include "app/db/kv.h"

namespace orvanta::auto_import {
namespace {

constexpr FieldSpec kFields[] = {
    {"enabled", true}, {"folders", true}, {"autoAdd", false}, {"lastMs", false}};
constexpr RecordShape kShape{"struct Settings", "", kFields, false};

bool read_settings(RecordReader& r, Settings& out) {
  auto seen = read_record(r, kShape, [&](size_t i) {
    switch (i) {
      case 0: {
        auto b = r.read_bool();
        if (!b) return false;
        out.enabled = *b;
        return true;
      }
      case 1:
        return read_list(r, false, [&] {
          auto s = r.read_string();
          if (!s) return false;
          out.folders.push_back(std::move(*s));
          return true;
        });
      case 2: {
        auto b = r.read_bool();
        if (!b) return false;
        out.autoAdd = *b;
        return true;
      }
      default: {
        auto v = r.read_i64();
        if (!v) return false;
        out.lastMs = *v;
        return true;
      }
    }
  });
  return seen.has_value();
}

}  // namespace

Result<Settings> auto_import_decode_settings(std::string_view text) {
  return decode_text<Settings>(text, &read_settings);
}

std::string auto_import_encode_settings(const Settings& s) {
  OrderedJson o;
  o["enabled"] = s.enabled;
  o["folders"] = s.folders;
  o["autoAdd"] = s.autoAdd;
  o["lastMs"] = s.lastMs;
  return o.dump();
}

Settings auto_import_load_settings() {
  auto v = kv_get(kWatchKey);
  if (!v || !*v) return {};
  auto s = auto_import_decode_settings(**v);
  return s ? std::move(*s) : Settings{};
}

Status auto_import_save_settings(const Settings& s) {
  return kv_put(kWatchKey, auto_import_encode_settings(s));
}

Status auto_import_update_settings(const std::function<void(Settings&)>& change) {
  return kv_update(kWatchKey, [&](std::optional<std::string> cur) -> std::optional<std::string> {
    Settings s;
    if (cur) {
      auto d = auto_import_decode_settings(*cur);
      if (d) s = std::move(*d);
    }
    change(s);
    return auto_import_encode_settings(s);
  });
}

void auto_import_note_last_run(std::int64_t ms) {
  (void)kv_update(kWatchKey, [&](std::optional<std::string> cur) -> std::optional<std::string> {
    if (!cur) return std::nullopt;
    auto s = auto_import_decode_settings(*cur);
    if (!s || !s->enabled) return std::nullopt;
    s->lastMs = ms;
    return auto_import_encode_settings(*s);
  });
}

}  // namespace orvanta::auto_import
