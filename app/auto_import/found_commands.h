#pragma once
// The found-list commands: the merge of the stored list with the service's list, dismissing
// and adding entries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/auto_import/found_store.h"
#include "app/core/command_args.h"

namespace orvanta::auto_import {

// One found-file record as the service lists it.
struct ServerFound {
  std::string id, sha256, name, ext;
  std::uint64_t size = 0;
  std::string courseId, courseLabel, moduleId, moduleTitle;
  bool sure = false;
  std::string source, deviceId, locator;
};
bool read_server_found(RecordReader& r, ServerFound& out);

struct ListedFound {
  Found found;
  bool remote = false;
  std::string source = "desktop";
};
OrderedJson listed_found_json(const ListedFound& f);

std::vector<ListedFound> auto_import_merge_found();
Result<std::uint64_t> auto_import_dismiss_found(const std::vector<std::string>& ids);

void bind_found_commands(CommandBinder& binder);

}  // namespace orvanta::auto_import
