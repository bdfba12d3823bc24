#pragma once
// The watch settings, one record under the kv key "auto_import.watch".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"

namespace orvanta::auto_import {

inline constexpr const char* kWatchKey = "auto_import.watch";

struct Settings {
  bool enabled = false;
  std::vector<std::string> folders;
  bool autoAdd = false;
  std::int64_t lastMs = 0;
  bool operator==(const Settings&) const = default;
};

Result<Settings> auto_import_decode_settings(std::string_view text);
std::string auto_import_encode_settings(const Settings& s);
// Never fails: anything unreadable is the default record.
Settings auto_import_load_settings();
Status auto_import_save_settings(const Settings& s);
// Load, change and save under one database lock, so that two writers never undo each other.
Status auto_import_update_settings(const std::function<void(Settings&)>& change);
// Moves lastMs forward while watching is on; a failed save is ignored.
void auto_import_note_last_run(std::int64_t ms);

}  // namespace orvanta::auto_import
