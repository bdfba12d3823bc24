#pragma once
// Files the application is opened with, at start and by later launches.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_handle.h"

namespace orvanta {

// The arguments after the program name, less every one that begins with "-".
std::vector<std::string> opened_file_args(const std::vector<std::string>& argv);
// Takes the existing PDF files among the candidates into OpenedFileSet and PendingOpenedFiles
// and emits "file-opened" when any was taken. Relative paths are resolved against `cwd` when it
// is given (a later launch's own working directory).
void handle_opened_files(const std::shared_ptr<AppHandle>& app, std::vector<std::string> candidates,
                         const std::string& cwd = {});

// OpenedFileSet: every PDF file the application was opened with in this run.
bool opened_file_set_contains(const std::filesystem::path& path);
// The path to open for a path the UI names (the text open_with_take gave it, see path_ui_text):
// its bytes when they are in OpenedFileSet; none otherwise.
std::optional<std::string> resolve_opened_file(const std::string& path);
// PendingOpenedFiles: taken whole (and emptied) by the UI.
std::vector<std::string> take_pending_opened_files();

}  // namespace orvanta
