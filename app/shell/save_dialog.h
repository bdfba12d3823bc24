#pragma once
// The save-file dialog: native (GtkFileChooserNative on the main thread) in the application;
// tests and tools put their own answer in its place.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/expected.h"

namespace orvanta::shell {

struct FileFilter {
  std::string name;                     // "PDF"
  std::vector<std::string> extensions;  // without the dot: "pdf"
};

struct SaveFileRequest {
  std::vector<FileFilter> filters;
  std::string proposed_name;
  std::optional<std::filesystem::path> start_dir;  // the dialog's own default when none
};

class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // Blocks until the user confirms a location (its local path) or cancels (nothing).
  virtual Result<std::optional<std::filesystem::path>> ask(const SaveFileRequest& request) = 0;
};

// The dialog `ask_save_file_path` uses; the native one until another is installed.
void set_save_file_dialog(std::shared_ptr<SaveFileDialog> dialog);
std::shared_ptr<SaveFileDialog> native_save_file_dialog();

// Blocking (call from a background thread): shows the dialog and waits for the user.
Result<std::optional<std::filesystem::path>> ask_save_file_path(const SaveFileRequest& request);

// A location handed over as text: a file URL becomes its local path; any other URL names no
// local file and is refused with the shell's text; plain text is a path already.
Result<std::filesystem::path> local_path_of_location(const std::string& location);

}  // namespace orvanta::shell
