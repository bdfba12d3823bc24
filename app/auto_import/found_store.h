#pragma once
// The found list ("auto_import.found"), the uploaded and dismissed hash lists, the report of
// found files to the study service, and the adding of chosen found files.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/auto_import/detect.h"
#include "app/core/app_handle.h"
#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/core/record_reader.h"

namespace orvanta::auto_import {

inline constexpr const char* kFoundKey = "auto_import.found";
inline constexpr const char* kUploadedKey = "auto_import.uploaded";
inline constexpr const char* kDismissedKey = "auto_import.dismissed";
inline constexpr size_t kHashListCap = 5000;

struct Found {
  std::string id, path, name, ext;
  std::uint64_t size = 0;
  std::string sha256, courseId, courseLabel, moduleId, moduleTitle;
  std::int64_t foundMs = 0;
  bool sure = false;
  std::optional<std::string> serverId;
  std::optional<std::string> pathBytes;  // the path's own bytes when they are not UTF-8
  bool operator==(const Found&) const = default;
};

bool read_found(RecordReader& r, Found& out);
OrderedJson found_json(const Found& f);
// Elements that cannot be read are left out; the others are kept in order.
std::vector<Found> decode_found_list(std::string_view text);
std::string encode_found_list(const std::vector<Found>& list);

std::vector<Found> auto_import_load_found();
Status auto_import_save_found(const std::vector<Found>& list);
// Load, change and save under one database lock.
Status auto_import_update_found(const std::function<void(std::vector<Found>&)>& change);

std::vector<std::string> auto_import_load_uploaded();
std::vector<std::string> auto_import_load_dismissed();

// The device id the reports and the merge use; the command layer installs its source.
void set_device_id_source(std::function<std::string()> source);
std::string auto_import_device_id();

// The locator a found file is reported under: its path text when the path is UTF-8 (such
// locators read as they always did), else the path_ui_text of its own bytes, which the take-back
// turns into those bytes again.
std::string found_locator(const Found& f);

// POST "/documents/auto-import/found": the service ids by content hash, or the API's error.
Result<std::map<std::string, std::string>> auto_import_report_found(const std::vector<Found>& list,
                                                                    bool announce);

// The found list follows the disk: an entry whose file is gone moves to the file of `present`
// with its content (renamed or moved) or leaves the list. Whether the list changed; `app`, when
// given, is told through "auto-import-found" (no new entries) when it did.
bool auto_import_found_follow_disk(const std::vector<ScannedFile>& present,
                                   const std::shared_ptr<AppHandle>& app);

// Whether the entry's file is no longer on the disk (not merely unreadable).
bool auto_import_found_file_gone(const Found& f);

// Starts the uploads of the chosen entries and takes them off the list; the number started.
Result<std::uint64_t> auto_import_add_found(const std::shared_ptr<AppHandle>& app,
                                            const std::vector<Found>& chosen,
                                            const std::optional<std::string>& language);

}  // namespace orvanta::auto_import
