#pragma once
// A fresh directory of its own for each test, under the system's temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvanta::testutil {

// A new, empty directory named PREFIX-XXXXXX; the test fails when none can be made.
inline std::filesystem::path make_temp_root(const std::string& prefix = "ovdb") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* p = mkdtemp(tmpl.data());
  EXPECT_NE(p, nullptr);
  return std::filesystem::path(tmpl);
}

// The directory is removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ovtest") : path_(make_temp_root(prefix)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvanta::testutil
