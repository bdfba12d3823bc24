#pragma once
// The check that a path named by the UI may be read: inside the application data directory, or
// one of the files that the application was opened with.
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

// Canonical path (absolute, links resolved) of an admitted path; the system's text when the path
// cannot be resolved; "refused: path is outside the app data directory" otherwise.
Result<std::filesystem::path> guard_app_data_path(const std::string& path);

// Whether `path` (canonical) lies inside `dir` (canonical), compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The files the application was opened with (command line, second launches), as given.
void remember_opened_files(const std::vector<std::filesystem::path>& files);
std::vector<std::filesystem::path> opened_files();
// Where the shell keeps its own set of opened files, it installs its membership test here; the
// guard then admits what that test admits too.
using OpenedFileProbe = bool (*)(const std::filesystem::path&);
void set_opened_file_probe(OpenedFileProbe probe);

}  // namespace orvanta
