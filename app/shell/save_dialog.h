#pragma once
// The native save-file dialog (GtkFileChooserNative on the main thread) that the window
// process's desktop shows; tools and tests answer through a desktop of their own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/desktop.h"
#include "app/core/expected.h"

namespace orvanta::shell {

using orvanta::FileFilter;
using orvanta::SaveFileRequest;

class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // Blocks until the user confirms a location (its local path) or cancels (nothing).
  virtual Result<std::optional<std::filesystem::path>> ask(const SaveFileRequest& request) = 0;
};

// The GtkFileChooserNative dialog, shown on the main thread.
std::shared_ptr<SaveFileDialog> native_save_file_dialog();

// A location handed over as text: a file URL becomes its local path; any other URL names no
// local file and is refused with the shell's text; plain text is a path already.
Result<std::filesystem::path> local_path_of_location(const std::string& location);

}  // namespace orvanta::shell
