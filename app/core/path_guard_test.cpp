// The path guard over a real directory tree: what lies inside the data directory once links and
// ".." are resolved, and the files the application was opened with.
#include "app/core/path_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/paths.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;

TEST(PathGuard, AdmitsWhatResolvesIntoTheDataDirectoryOrAnOpenedFile) {
  char tmpl[] = "/tmp/ov-guard-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path data = root / "data" / "com.orvanta.desktop";
  // Its name begins with the whole name of the data directory, so a guard that compared text
  // prefixes would admit it.
  const fs::path sibling = root / "data" / "com.orvanta.desktop-old";
  const fs::path outside = root / "outside";
  for (const auto& d : {data / "docs", sibling, outside}) fs::create_directories(d);
  auto touch = [](const fs::path& p) {
    std::ofstream(p) << "%PDF-1.7\n";
    return p;
  };
  const fs::path inner = touch(data / "docs" / "a.pdf");
  touch(sibling / "a.pdf");
  const fs::path stranger = touch(outside / "b.pdf");
  const fs::path opened = touch(outside / "opened.pdf");
  fs::create_symlink(inner, outside / "link-in.pdf");       // outside, pointing inside
  fs::create_symlink(stranger, data / "link-out.pdf");      // inside, pointing outside
  fs::create_symlink(opened, data / "link-to-opened.pdf");  // inside, to an opened file
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // Remembered with a "." in it, so the text differs from the canonical path and a match needs the
  // guard to resolve the remembered entry too.
  remember_opened_files({outside / "." / "opened.pdf"});

  const std::string refused = "refused: path is outside the app data directory";
  // The canonical lookup fails before any comparison, so a missing file gives the system's text
  // and number instead of the refusal.
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    const char* what;
    fs::path path;
    std::string expect;  // "" = admitted as its canonical form
  } cases[] = {
      {"a file inside", inner, ""},
      {"down, up and down again inside", data / "docs" / ".." / "docs" / "a.pdf", ""},
      {"the data directory itself", data, ""},
      {"a look-alike sibling", sibling / "a.pdf", refused},
      {"leaving through ..", data / ".." / ".." / "outside" / "b.pdf", refused},
      {"a link outside to a file inside", outside / "link-in.pdf", ""},
      {"a link inside to a file outside", data / "link-out.pdf", refused},
      {"a link inside to an opened file", data / "link-to-opened.pdf", ""},
      {"an opened file as remembered", outside / "." / "opened.pdf", ""},
      {"an opened file by another path", outside / ".." / "outside" / "opened.pdf", ""},
      {"a missing file", data / "none.pdf", missing},
  };
  for (const Case& c : cases) {
    auto r = guard_app_data_path(c.path.string());
    if (c.expect.empty()) {
      // ASSERT and not EXPECT, because the next line dereferences the result. The label tells
      // which case failed.
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // The guard has to return the resolved path: for "link-in.pdf" that is "a.pdf" in the data
      // directory, not the link.
      EXPECT_EQ(*r, fs::canonical(c.path)) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.expect) << c.what;
    }
  }
  // A failed ASSERT returns from the test before this line, so the tree then stays in /tmp.
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvanta
