#pragma once
// A small recursive file-change watcher over inotify: one descriptor, one event thread, the
// folders below a watched folder that its filter admits watched too (new folders as they
// appear), created and modified files reported with their paths. Releasing it ends its thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/expected.h"

namespace orvanta::auto_import {

enum class ChangeKind { Created, Modified, Removed, Other };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::Other;
  std::vector<std::string> paths;
};

// Either an error text or an event. Runs on the watcher's own thread.
using ChangeCallback = std::function<void(const Result<ChangeEvent>&)>;

// Whether a folder below a watched one is watched (and looked into): its path, its name as
// text, and how many levels below the watched folder it lies (1 for a direct sub-folder).
using FolderFilter =
    std::function<bool(const std::string& dir, const std::string& name, unsigned depth)>;

class FileWatcher {
 public:
  // `closed` runs on the event thread when it ends (the descriptor closed or failed).
  static Result<std::unique_ptr<FileWatcher>> create(ChangeCallback callback,
                                                     std::function<void()> closed);
  virtual ~FileWatcher() = default;
  // Watches the folder and the sub-folders that `enter` admits. Reaching the system's limit of
  // watches is no error: the folders left unwatched are counted (folders_over_limit).
  virtual Status add_recursive(const std::string& folder, FolderFilter enter) = 0;
  // Folders that the filters admit but that are not watched because the system's limit of
  // watches was reached.
  virtual size_t folders_over_limit() = 0;
  // Closes the descriptor under the event thread, as when the kernel ends it.
  virtual void close_descriptor() = 0;
};

}  // namespace orvanta::auto_import
