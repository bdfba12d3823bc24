/*
 * Pins the naming and path rules, mostly with tables of inputs and expected results. The directory
 * test points HOME and XDG_CONFIG_HOME at a temporary tree and replaces the configuration file
 * between cases, so it changes the environment of the whole process while it runs.
 */
#include "app/library/file_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "testing/process/process.h"

namespace orvanta::library {
namespace {
namespace fs = std::filesystem;

// A plain space is kept by the mapping and then trimmed, while a tab or an ideographic space has
// become "_" by that time and stays, even at the start.
TEST(SanitizeFileName, KeepsLettersOfEveryScriptAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"notes/../x:y.txt", "notes_.._x_y.txt"},
      {"  ..hidden.  ", "hidden"},
      {". a .", " a "},
      {"", "essay"},
      {"...", "essay"},
      {"///", "___"},
      {"\xC3\x9C"
       "bung 1\xC2\xBD",
       "\xC3\x9C"
       "bung 1\xC2\xBD"},  // Übung 1½
      {"\ta", "_a"},
      {"x\xC2\xB2", "x\xC2\xB2"},  // superscript two
      {"\xE4\xB8\xAD\xE6\x96\x87 \xD9\xA3", "\xE4\xB8\xAD\xE6\x96\x87 \xD9\xA3"},  // CJK, Arabic 3
      {"a\xE3\x80\x80"
       "b",
       "a_b"},  // ideographic space inside
      {"\xE3\x80\x80"
       "a",
       "_a"},  // and at the start
      {"a\"b'c*?<>|", "a_b_c_____"},
      {"\xFF"
       "x",
       "_x"},  // not UTF-8
      {"essay", "essay"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// The name is tried first, so "gz" beats the PDF type. "markdown" is too long, "b-c" has a hyphen
// and "ends." has an empty suffix, so those rows fall back to the type. "Application/PDF" gives
// "bin" because types are compared with their case.
TEST(FileExtForMime, NameFirstThenTheMimeTable) {
  struct Case {
    const char* mime;
    const char* name;
    const char* ext;
  } cases[] = {
      {"", "Report.PDF", "pdf"},
      {"application/pdf", "archive.tar.gz", "gz"},
      {"application/pdf", "notes.markdown", "pdf"},
      {"image/png", "a.b-c", "png"},
      {"image/jpeg", "ends.", "jpg"},
      {"audio/mpeg; charset=x", "", "mp3"},
      {"Application/PDF", "", "bin"},
      {"audio/x-m4a", "", "m4a"},
      {"audio/x-wav", "", "wav"},
      {"audio/ogg", "", "ogg"},
      {"audio/webm", "", "webm"},
      {"image/gif", "", "gif"},
      {"image/webp", "", "webp"},
      {"", "", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_ext_for_mime(c.mime, c.name), c.ext) << c.name;
}

TEST(PathIds, OnlyPlainIdsBecomePathComponents) {
  for (const char* ok : {"12", "doc_1-a", "A"}) EXPECT_TRUE(is_safe_path_id(ok)) << ok;
  // 129 is one above the length limit, and the explicit length 3 keeps the NUL inside the string
  // instead of ending it at "a".
  for (std::string bad :
       {std::string(""), std::string(".."), std::string("a/b"), std::string("a.b"),
        std::string(129, 'a'), std::string("a\0b", 3), std::string("\xC3\xA9")})
    EXPECT_FALSE(is_safe_path_id(bad)) << bad;
  fs::path dir = fs::temp_directory_path();
  EXPECT_TRUE(target_inside(dir / "x.pdf", dir));
  EXPECT_FALSE(target_inside(dir / ".." / "x.pdf", dir));
  EXPECT_FALSE(target_inside(dir, dir));
}

TEST(DownloadsDir, ReadsTheXdgUserDirsFile) {
  orvanta::testing::TempDir dir("ovdl");
  fs::path root = dir.path();
  const char* old_home = getenv("HOME");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
  fs::create_directories(root / "cfg");
  struct Case {
    const char* file;  // nullptr: no file at all
    std::optional<fs::path> dir;
  } cases[] = {
      {nullptr, std::nullopt},
      {"# only a comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", root / "Downloads"},
      {"  XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", fs::path("/srv/dl")},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(root / "cfg" / "user-dirs.dirs");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before downloads_dir reads it.
    if (c.file) std::ofstream(root / "cfg" / "user-dirs.dirs") << c.file;
    auto d = downloads_dir();
    if (c.dir) {
      ASSERT_TRUE(d) << (c.file ? c.file : "");
      EXPECT_EQ(*d, *c.dir);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), "unknown path");
    }
  }
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace orvanta::library
