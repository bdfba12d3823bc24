// Files opened with the application whose names are not UTF-8: the UI is given text that names
// each file's own bytes, and every reader it hands that text to (the opened-file commands, the
// viewer's open, the ovfile scheme) reaches exactly that file, through the real command table.
#include "app/commands/opened_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands/local_files.h"
#include "app/core/path_guard.h"
#include "app/core/utf8.h"
#include "testing/app/command_fixture.h"
#include "testing/pdf/test_pdf_writer.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;

// One page of the given width, so that the viewer's answer tells the files apart.
std::string one_page_pdf(int width) {
  folaria::syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                  " 100] /Contents 4 0 R >>");
  w.stream(4, "", "0 0 0 rg 0 0 10 10 re f");
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, char(c)) : hex;
  }
  return out;
}

// The answer's body, held or streamed.
std::string body_of(shell::SchemeResponse& r) {
  std::string out(r.body.begin(), r.body.end());
  if (r.body_data) out.append(reinterpret_cast<const char*>(r.body_data), r.body_size);
  if (r.body_fd >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(r.body_fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(r.body_fd);
    r.body_fd = -1;
  }
  return out;
}

class OpenedFileNames : public cmdtest::ServiceTest {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::create_directories(root_ / "opened");
    const fs::path p = root_ / "opened" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(OpenedFileNames, NamesThatAreNotUtf8StayDistinctFilesForEveryReader) {
  // As the app's setup does: the viewer's guard admits opened files.
  set_opened_file_probe(&opened_file_set_contains);
  const std::string dir = (root_ / "opened").string();
  const struct {
    std::string name, shown;  // the file's bytes; the text the UI is given
    std::string content;
    int width;
  } files[] = {
      {"a\xE9.pdf", "a\xEE\xBF\xA9.pdf", one_page_pdf(300), 300},
      {"a\xE8.pdf", "a\xEE\xBF\xA8.pdf", one_page_pdf(400), 400},
      // A name that holds one of the escaping characters itself is escaped too.
      {"b\xEE\xBF\xA9.pdf", "b\xEE\xBF\xAE\xEE\xBE\xBF\xEE\xBE\xA9.pdf", one_page_pdf(500), 500},
      {"plain.pdf", "plain.pdf", one_page_pdf(600), 600},
  };
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(put(f.name, f.content).string());
  handle_opened_files(nullptr, paths);
  auto taken = cmdtest::call("open_with_take", Json::object());
  ASSERT_FALSE(taken.is_error()) << taken.error_text();
  ASSERT_EQ(taken.json().size(), std::size(files));
  for (size_t i = 0; i < std::size(files); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(f.shown);
    const std::string shown = taken.json()[i]["path"];
    EXPECT_EQ(shown, dir + "/" + f.shown);
    EXPECT_EQ(taken.json()[i]["name"], f.shown);
    EXPECT_EQ(path_from_ui_text(shown), paths[i]);
    // Another spelling of the same path names the same file.
    for (const std::string& named : {shown, dir + "//" + f.shown}) {
      auto r = cmdtest::call("open_with_read", {{"path", named}});
      ASSERT_TRUE(r.is_bytes()) << cmdtest::answer_text(r);
      EXPECT_EQ(std::string(r.raw().begin(), r.raw().end()), f.content);
    }
    auto opened = cmdtest::call("pdf_raster_open", {{"path", shown}});
    ASSERT_FALSE(opened.is_error()) << opened.error_text();
    EXPECT_EQ(opened.json()["pages"], Json::parse("[[" + std::to_string(f.width) + ".0,100.0]]"));
    (void)cmdtest::call("pdf_raster_close", {{"id", opened.json()["id"]}});
    shell::SchemeRequest req;
    req.webview_label = "main";
    req.method = "GET";
    req.uri = "ovfile://localhost/" + percent_encoded(shown);
    auto served = serve_local_file(req, true);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(body_of(served), f.content);
  }
  // Text that names no opened file, the lossy display of the old answer among them.
  for (const std::string& named : {dir + "/a\xEF\xBF\xBD.pdf", dir + "/a\xEE\xBF\xAA.pdf"}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(cmdtest::answer_text(cmdtest::call("open_with_read", {{"path", named}})),
              "error: not an opened file");
  }
}

}  // namespace
}  // namespace orvanta
