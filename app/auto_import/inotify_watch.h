#pragma once
// A small recursive file-change watcher over inotify: one descriptor, one event thread, every
// folder below a watched folder watched too (new folders as they appear), created and modified
// files reported with their paths. Releasing it ends its thread.
#include <functional>
#include <memory>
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

class FileWatcher {
 public:
  // `closed` runs on the event thread when it ends (the descriptor closed or failed).
  static Result<std::unique_ptr<FileWatcher>> create(ChangeCallback callback,
                                                     std::function<void()> closed);
  virtual ~FileWatcher() = default;
  virtual Status add_recursive(const std::string& folder) = 0;
  // Closes the descriptor under the event thread, as when the kernel ends it.
  virtual void close_descriptor() = 0;
};

}  // namespace orvanta::auto_import
