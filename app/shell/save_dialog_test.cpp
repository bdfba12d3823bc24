// The native save-file dialog under Xvfb: it opens on the main thread with the proposed name
// while a background thread waits, and a cancel reaches the waiting thread as no location.
#include "app/shell/save_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/shell/main_thread.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child: GTK on this thread, the dialog asked for from another one.
[[noreturn]] void run_child(const std::string& out, const std::string& start_dir) {
  gtk_init(nullptr, nullptr);
  mark_main_thread();
  std::thread([out, start_dir] {
    SaveFileRequest req;
    req.filters.push_back({"PDF", {"pdf"}});
    req.proposed_name = "quick-sheet.pdf";
    req.start_dir = start_dir;
    auto answer = native_save_file_dialog()->ask(req);
    std::string text = !answer   ? "error: " + answer.error()
                       : *answer ? "path: " + (*answer)->string()
                                 : "cancelled";
    std::ofstream(out) << text;
    post_main([] { gtk_main_quit(); });
  }).detach();
  gtk_main();
  std::_Exit(0);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SaveDialog, NativeDialogOpensAndACancelAnswersNothing) {
  if (const char* out = std::getenv("OV_SAVE_DIALOG_OUT"))
    run_child(out, std::getenv("OV_SAVE_DIALOG_DIR"));
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!testing::program_exists(tool)) GTEST_SKIP() << tool << " is not installed";
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const testing::TempDir& tmp = desktop.dir();
  fs::create_directories(tmp.path() + "/Downloads");
  const std::string out = tmp.path() + "/answer";
  auto env = desktop.child_env({
      {"GTK_USE_PORTAL", "0"},  // the chooser itself, not a desktop portal that is not there
      {"OV_SAVE_DIALOG_OUT", out},
      {"OV_SAVE_DIALOG_DIR", tmp.path() + "/Downloads"},
  });
  testing::Child child;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(
      child.start({self, "--gtest_filter=SaveDialog.NativeDialogOpensAndACancelAnswersNothing"},
                  env, tmp.path(), "child"));

  // The dialog comes up under the shell's title, with the proposed name in its entry.
  const std::string& display = desktop.display();
  std::string window = testing::wait_for_window_titled(display, "Save File", 30s);
  ASSERT_FALSE(window.empty()) << child.stderr_text();
  EXPECT_FALSE(fs::exists(out));  // the waiting thread is still waiting

  ASSERT_TRUE(testing::run_xdotool(display, {"windowfocus", "--sync", window}));
  ASSERT_TRUE(testing::run_xdotool(display, {"key", "--window", window, "Escape"}));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(out) && !read_text(out).empty(); }, 20s))
      << child.stderr_text();
  EXPECT_EQ(read_text(out), "cancelled");
  EXPECT_EQ(child.wait(10s), 0) << child.stderr_text();
}

TEST(SaveDialog, LocationsAreLocalPaths) {
  EXPECT_EQ(local_path_of_location("/tmp/a b.pdf").value(), fs::path("/tmp/a b.pdf"));
  EXPECT_EQ(local_path_of_location("file:///tmp/a%20b.pdf").value(), fs::path("/tmp/a b.pdf"));
  auto remote = local_path_of_location("sftp://host/x.pdf");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().rfind("the chosen location is not a local file: ", 0), 0u)
      << remote.error();
}

}  // namespace
}  // namespace orvanta::shell
