// ovpdf cos FILE [--password P] [--numbers | --object N | --stream N]: a document through the
// object layer: its index and repair warnings, its in-use numbers, one object or decoded stream.
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "pdf/cos/filters.h"
#include "pdf/cos/open.h"
#include "pdf/cos/store.h"
#include "tools/ovpdf/object_print.h"
#include "tools/ovpdf/subcommand.h"

namespace {
using namespace folaria::cos;

void write_object(std::string& out, const CosObject& o, int depth = 0);

void write_dict(std::string& out, const CosDictionary& d, int depth) {
  out += "<<";
  for (const auto& e : d.entries) {
    out += ' ';
    ovpdf::write_pdf_name(out, e.key);
    out += ' ';
    write_object(out, e.value, depth + 1);
  }
  out += " >>";
}

void write_object(std::string& out, const CosObject& o, int depth) {
  if (depth > 200) {
    out += "null";
    return;
  }
  switch (o.kind()) {
    case CosKind::Null: out += "null"; break;
    case CosKind::Boolean: out += *o.as_bool() ? "true" : "false"; break;
    case CosKind::Integer: out += std::to_string(*o.as_int()); break;
    case CosKind::Real: {
      const double v = *o.as_real();
      // PDF has no exponent form: fixed notation, trailing zeros dropped.
      std::string t = std::isfinite(v) ? fmt::format("{:.10f}", v) : "0";
      if (t.find('.') != std::string::npos) {
        while (t.back() == '0') t.pop_back();
        if (t.back() == '.') t.pop_back();
      }
      out += t;
      break;
    }
    case CosKind::String:
      ovpdf::write_pdf_string(out, o.as_string()->bytes, o.as_string()->hex);
      break;
    case CosKind::Name:
      ovpdf::write_pdf_name(out, o.as_name()->bytes);
      break;
    case CosKind::Array:
      out += '[';
      for (size_t i = 0; i < o.as_array()->size(); ++i) {
        if (i) out += ' ';
        write_object(out, (*o.as_array())[i], depth + 1);
      }
      out += ']';
      break;
    case CosKind::Dictionary: write_dict(out, *o.as_dict(), depth); break;
    case CosKind::Stream: {
      const CosStream& s = *o.as_stream();
      write_dict(out, s.dictionary, depth);
      out += "\nstream\n";
      CosByteView raw = cos_stream_raw(s);
      out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
      out += "\nendstream";
      break;
    }
    case CosKind::Reference:
      out += fmt::format("{} {} R", o.as_ref()->number, o.as_ref()->generation);
      break;
  }
}

std::optional<uint32_t> parse_number(const char* s) {
  auto v = cos_parse_unsigned(s);
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

constexpr const char* kUsage =
    "usage: ovpdf cos FILE [--password P] [--numbers|--object N|--stream N]";

int run(std::span<char* const> args) {
  ovpdf::ObjectArgs words;
  enum class Mode { Summary, Numbers, Object, Stream } mode = Mode::Summary;
  uint32_t number = 0;
  auto option = [&](std::string_view a, size_t& i) {
    if (a == "--numbers") {
      mode = Mode::Numbers;
    } else if ((a == "--object" || a == "--stream") && i + 1 < args.size()) {
      auto n = parse_number(args[++i]);
      if (!n) {
        ovpdf::fail("bad object number " + std::string(args[i]));
        return ovpdf::OptionRead::Failed;
      }
      number = *n;
      mode = a == "--object" ? Mode::Object : Mode::Stream;
    } else {
      return ovpdf::OptionRead::Unknown;
    }
    return ovpdf::OptionRead::Taken;
  };
  if (auto status = ovpdf::read_object_args(args, kUsage, words, option)) return *status;
  auto input = ovpdf::read_input(words.file);
  if (!input) return 1;
  auto bytes = std::make_shared<CosBytes>(input->begin(), input->end());
  input.reset();
  std::optional<std::string>& password = words.password;
  auto opened = cos_open_document(std::move(bytes), password);
  if (!opened) return ovpdf::fail(cos_error_display(opened.error()));
  const CosDocument& doc = *opened;
  std::string out;
  switch (mode) {
    case Mode::Summary: {
      out += "version: " + doc.version + "\n";
      out += std::string("index: ") + (doc.xref->is_map ? "map" : "sections") + "\n";
      out += fmt::format("objects: {}\n", cos_in_use_object_numbers(*doc.xref, doc.file()).size());
      out += std::string("prev link missing: ") + (doc.prev_link_missing ? "yes" : "no") + "\n";
      for (const auto& w : *doc.warnings) out += "warning: " + w + "\n";
      break;
    }
    case Mode::Numbers:
      for (uint32_t n : cos_in_use_object_numbers(*doc.xref, doc.file()))
        out += std::to_string(n) + "\n";
      break;
    case Mode::Object: {
      auto o = cos_load_object(doc, number);
      if (!o) return ovpdf::fail(cos_error_display(o.error()));
      write_object(out, **o);
      out += '\n';
      break;
    }
    case Mode::Stream: {
      auto o = cos_load_object(doc, number);
      if (!o) return ovpdf::fail(cos_error_display(o.error()));
      const CosStream* s = (*o)->as_stream();
      if (!s) return ovpdf::fail(fmt::format("object {} is not a stream", number));
      // The decoder reads /Filter and /DecodeParms as they stand: follow their references first.
      CosStream direct = *s;
      for (std::string_view key : {"Filter", "DecodeParms"}) {
        const CosObject* v = cos_dict_get(direct.dictionary, key);
        if (!v) continue;
        CosObject resolved = *cos_resolve_shared(doc, *v);
        if (CosArray* a = resolved.as_array())
          for (auto& e : *a) e = *cos_resolve_shared(doc, e);
        cos_dict_insert(direct.dictionary, std::string(key), std::move(resolved));
      }
      auto d = cos_decode_stream(direct, doc.decode_limit);
      if (!d) return ovpdf::fail(cos_error_display(d.error()));
      if (!ovpdf::write_stdout(d->data(), d->size())) return ovpdf::fail("write failed");
      return 0;
    }
  }
  if (!ovpdf::write_stdout(out.data(), out.size())) return ovpdf::fail("write failed");
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("cos", "cos FILE [--password P] [--numbers | --object N | --stream N]", run);
