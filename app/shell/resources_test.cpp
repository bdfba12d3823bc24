// The resource table's operations (images, menus, tray icons and resources|close) answer a run of
// calls in order, under Xvfb over real GTK widgets: each row's answer, value or error text, is the
// one that the row names. Resource ids count up from 1 in the order the rows create them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/context/app_context.h"
#include "app/shell/shell.h"
#include "app/shell/shell_internal.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One call and the answer expected for it. A row stands on the state that the rows before it left
// behind, so it cannot be read or moved alone. The fields are pointers to string literals, which
// lets the table be constexpr; the JSON in them is parsed at run time, the arguments in the child
// and the expected answer in the parent.
struct ResourceCase {
  // Looked up by exact spelling among the registered operations, and collected again at the end of
  // the test to compare the two sets of names.
  const char* op;
  // Parsed in the child by a call that throws on malformed text, so a typing error here ends the
  // run before any report is written.
  const char* args;    // JSON
  // Compared as parsed JSON and not as text, so spacing does not matter, but the order inside a
  // list does.
  const char* answer;  // {"ok": value}, {"err": text} or {"bytes": [...]}
};

// A 2x1 RGBA PNG: (10,20,30,255) and (40,50,60,128).
#define OV_PNG                                  \
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+" \
  "KAAAAEUlEQVR4nGPgEpH7r2Fk0wAACMICUgbLZr4AAAAASUVORK5CYII="

// Two counters run through the rows. Each created resource takes the next id, and a refused call
// takes none: after image 2 come five refusals, and the next image is still 3. Menu entries
// created without an id are named from a second counter, which entries with their own id leave
// alone: resource 5 is orvanta-menu-1, 6 and 7 bring their own ids, so resource 8 is
// orvanta-menu-2. A closed id is not handed out again. Adding or removing a row that creates
// something therefore shifts the ids, and often the names, in the rows after it.
constexpr ResourceCase kResourceCases[] = {
    // Images: 1, 2 and 3.
    {"plugin:resources|close", R"({})", R"({"err":"a resource id is required"})"},
    {"plugin:resources|close", R"({"rid":99})", R"({"err":"resource id 99 not found"})"},
    {"plugin:image|new", R"({})", R"({"err":"\"rgba\" is required"})"},
    {"plugin:image|new", R"({"rgba":[255,0,0,255],"width":1,"height":1})", R"({"ok":1})"},
    {"plugin:image|new", R"({"rgba":"/wAA/w==","width":1,"height":1})", R"({"ok":2})"},
    {"plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})",
     R"({"err":"the image's RGBA data does not match its width and height"})"},
    {"plugin:image|new", R"({"rgba":[256],"width":1,"height":1})",
     R"({"err":"\"rgba\" must be bytes"})"},
    {"plugin:image|new", R"({"rgba":{},"width":1,"height":1})",
     R"({"err":"\"rgba\" must be bytes"})"},
    {"plugin:image|new", R"({"rgba":[1,2,3,4],"width":0.5,"height":1})",
     R"({"err":"the image needs a whole width and height of at least 1"})"},
    {"plugin:image|new", R"({"rgba":[1,2,3,4],"width":1})",
     R"({"err":"the image needs a whole width and height of at least 1"})"},
    {"plugin:image|from_bytes", R"({"bytes":")" OV_PNG R"("})", R"({"ok":3})"},
    {"plugin:image|from_bytes", R"({})", R"({"err":"\"bytes\" is required"})"},
    {"plugin:image|from_path", R"({})", R"({"err":"a path is required"})"},
    {"plugin:image|size", R"({"rid":3})", R"({"ok":{"width":2,"height":1}})"},
    {"plugin:image|rgba", R"({"rid":3})", R"({"bytes":[10,20,30,255,40,50,60,128]})"},
    {"plugin:image|rgba", R"({"rid":2})", R"({"bytes":[255,0,0,255]})"},
    {"plugin:image|size", R"({})", R"({"err":"a image resource id is required"})"},
    // Menus: 4 to 11; the submenu's three items come before it.
    {"plugin:menu|new", R"({"kind":"Menu","options":{"id":"root"}})",
     R"({"ok":{"rid":4,"id":"root","kind":"Menu"}})"},
    {"plugin:menu|new", R"({"kind":"MenuItem","options":{"text":"Open","accelerator":"Ctrl+O"}})",
     R"({"ok":{"rid":5,"id":"orvanta-menu-1","kind":"MenuItem"}})"},
    {"plugin:menu|new", R"({"kind":"Check","options":{"id":"c","text":"C","checked":true}})",
     R"({"ok":{"rid":6,"id":"c","kind":"Check"}})"},
    {"plugin:menu|new", R"({"kind":"Icon","options":{"id":"ic","text":"I","icon":1}})",
     R"({"ok":{"rid":7,"id":"ic","kind":"Icon"}})"},
    {"plugin:menu|new",
     R"({"kind":"Submenu","options":{"id":"sub","text":"S","items":[{"item":"Copy"},{"text":"Plain"},{"checked":false,"text":"C2"}]}})",
     R"({"ok":{"rid":11,"id":"sub","kind":"Submenu"}})"},
    {"plugin:image|size", R"({"rid":4})", R"({"err":"resource id 4 is not a image"})"},
    {"plugin:menu|new", R"({"kind":"Bogus"})", R"({"err":"unknown menu item kind Bogus"})"},
    {"plugin:menu|new", R"({"kind":"Predefined"})",
     R"({"err":"a predefined item needs \"item\""})"},
    {"plugin:menu|new", R"({"kind":"Predefined","options":{"item":"Nope"}})",
     R"({"err":"unknown predefined item Nope"})"},
    {"plugin:menu|new", R"({"kind":"MenuItem","options":{"accelerator":"Hyper+P"}})",
     R"({"err":"invalid accelerator Hyper+P"})"},
    {"plugin:menu|new", R"({"kind":"Icon","options":{"icon":4}})",
     R"({"err":"resource id 4 is not a image"})"},
    {"plugin:menu|append", R"({"rid":4,"items":[5,6,11]})", R"({"ok":null})"},
    {"plugin:menu|append", R"({"rid":4,"items":[4]})",
     R"({"err":"a menu cannot be an item of another menu"})"},
    {"plugin:menu|append", R"({"rid":5,"items":[6]})", R"({"err":"resource id 5 is not a menu"})"},
    {"plugin:menu|append", R"({"rid":11,"items":[11]})",
     R"({"err":"a menu cannot contain itself"})"},
    {"plugin:menu|append", R"({"rid":4,"items":"x"})", R"({"err":"\"items\" must be a list"})"},
    {"plugin:menu|append", R"({"rid":4,"items":[true]})",
     R"({"err":"a menu entry must be a resource id or an item description"})"},
    {"plugin:menu|append", R"({"rid":4,"items":[99]})", R"({"err":"resource id 99 not found"})"},
    {"plugin:menu|append", R"({"rid":4,"items":[1]})",
     R"({"err":"resource id 1 is not a menu item"})"},
    {"plugin:menu|items", R"({"rid":4})",
     R"({"ok":[{"rid":5,"id":"orvanta-menu-1","kind":"MenuItem"},{"rid":6,"id":"c","kind":"Check"},{"rid":11,"id":"sub","kind":"Submenu"}]})"},
    {"plugin:menu|insert", R"({"rid":4,"position":1,"items":[7]})", R"({"ok":null})"},
    {"plugin:menu|insert", R"({"rid":4,"items":[7]})", R"({"err":"a position is required"})"},
    {"plugin:menu|items", R"({"rid":4})",
     R"({"ok":[{"rid":5,"id":"orvanta-menu-1","kind":"MenuItem"},{"rid":7,"id":"ic","kind":"Icon"},{"rid":6,"id":"c","kind":"Check"},{"rid":11,"id":"sub","kind":"Submenu"}]})"},
    {"plugin:menu|get", R"({"rid":4,"id":"orvanta-menu-3"})",
     R"({"ok":{"rid":9,"id":"orvanta-menu-3","kind":"MenuItem"}})"},
    {"plugin:menu|get", R"({"rid":4,"id":"nowhere"})", R"({"ok":null})"},
    {"plugin:menu|get", R"({"rid":4})", R"({"err":"an item id is required"})"},
    {"plugin:menu|remove", R"({"rid":4,"item":7})", R"({"ok":null})"},
    {"plugin:menu|remove", R"({"rid":4,"item":7})", R"({"err":"the item is not in this menu"})"},
    {"plugin:menu|remove", R"({"rid":4})", R"({"err":"a menu item resource id is required"})"},
    {"plugin:menu|remove_at", R"({"rid":4,"position":9})", R"({"ok":null})"},
    {"plugin:menu|remove_at", R"({"rid":4,"position":0})",
     R"({"ok":{"rid":5,"id":"orvanta-menu-1","kind":"MenuItem"}})"},
    {"plugin:menu|remove_at", R"({"rid":4})", R"({"err":"a position is required"})"},
    {"plugin:menu|prepend", R"({"rid":4,"items":[5]})", R"({"ok":null})"},
    {"plugin:menu|items", R"({"rid":11})",
     R"({"ok":[{"rid":8,"id":"orvanta-menu-2","kind":"Predefined"},{"rid":9,"id":"orvanta-menu-3","kind":"MenuItem"},{"rid":10,"id":"orvanta-menu-4","kind":"Check"}]})"},
    {"plugin:menu|text", R"({"rid":5})", R"({"ok":"Open"})"},
    {"plugin:menu|text", R"({"rid":8})", R"({"ok":"Copy"})"},
    {"plugin:menu|set_text", R"({"rid":5})", R"({"err":"a text is required"})"},
    {"plugin:menu|set_text", R"({"rid":5,"text":"Open file"})", R"({"ok":null})"},
    {"plugin:menu|text", R"({"rid":5})", R"({"ok":"Open file"})"},
    {"plugin:menu|text", R"({"rid":1})", R"({"err":"resource id 1 is not a menu item"})"},
    {"plugin:menu|text", R"({})", R"({"err":"a menu item resource id is required"})"},
    {"plugin:menu|is_enabled", R"({"rid":5})", R"({"ok":true})"},
    {"plugin:menu|set_enabled", R"({"rid":5,"enabled":"no"})",
     R"({"err":"\"enabled\" must be true or false"})"},
    {"plugin:menu|set_enabled", R"({"rid":5,"enabled":false})", R"({"ok":null})"},
    {"plugin:menu|is_enabled", R"({"rid":5})", R"({"ok":false})"},
    {"plugin:menu|set_accelerator", R"({"rid":5,"accelerator":"Ctrl+Nonsense"})",
     R"({"err":"invalid accelerator Ctrl+Nonsense"})"},
    {"plugin:menu|set_accelerator", R"({"rid":5})",
     R"({"err":"an accelerator or null is required"})"},
    {"plugin:menu|set_accelerator", R"({"rid":5,"accelerator":null})", R"({"ok":null})"},
    {"plugin:menu|set_accelerator", R"({"rid":5,"accelerator":"Ctrl+Shift+O"})", R"({"ok":null})"},
    {"plugin:menu|is_checked", R"({"rid":5})", R"({"err":"the item is not a check item"})"},
    {"plugin:menu|is_checked", R"({"rid":6})", R"({"ok":true})"},
    {"plugin:menu|set_checked", R"({"rid":6})", R"({"err":"\"checked\" must be true or false"})"},
    {"plugin:menu|set_checked", R"({"rid":6,"checked":false})", R"({"ok":null})"},
    {"plugin:menu|is_checked", R"({"rid":6})", R"({"ok":false})"},
    {"plugin:menu|set_checked", R"({"rid":5,"checked":true})",
     R"({"err":"the item is not a check item"})"},
    {"plugin:menu|set_icon", R"({"rid":5})", R"({"err":"the item is not an icon item"})"},
    {"plugin:menu|set_icon", R"({"rid":7,"icon":4})", R"({"err":"resource id 4 is not a image"})"},
    {"plugin:menu|set_icon", R"({"rid":7,"icon":null})", R"({"ok":null})"},
    {"plugin:menu|set_icon", R"({"rid":7,"icon":2})", R"({"ok":null})"},
    {"plugin:menu|set_as_window_menu", R"({"rid":4})", R"({"ok":null})"},
    {"plugin:menu|set_as_window_menu", R"({"rid":4})",
     R"({"ok":{"rid":4,"id":"root","kind":"Menu"}})"},
    {"plugin:menu|set_as_window_menu", R"({"rid":4,"window":"nowhere"})",
     R"({"err":"window not found"})"},
    {"plugin:menu|set_as_window_menu", R"({"rid":5})", R"({"err":"resource id 5 is not a menu"})"},
    {"plugin:menu|set_as_app_menu", R"({"rid":11})", R"({"ok":null})"},
    {"plugin:menu|set_as_app_menu", R"({"rid":4})",
     R"({"ok":{"rid":11,"id":"sub","kind":"Submenu"}})"},
    {"plugin:menu|set_as_windows_menu_for_nsapp", R"({})", R"({"ok":null})"},
    {"plugin:menu|set_as_help_menu_for_nsapp", R"({"rid":5})",
     R"({"err":"resource id 5 is not a menu"})"},
    {"plugin:menu|popup", R"({"rid":4,"window":"nowhere"})", R"({"err":"window not found"})"},
    {"plugin:menu|popup", R"({"rid":4})", R"({"err":"the window is not shown"})"},
    {"plugin:menu|popup", R"({"rid":6})", R"({"err":"resource id 6 is not a menu"})"},
    // Tray icons: 12; refusals take no id.
    {"plugin:tray|new", R"({"id":"t1","icon":1,"menu":4,"tooltip":"Tip"})",
     R"({"ok":{"rid":12,"id":"t1"}})"},
    {"plugin:tray|new", R"({"id":"t1"})", R"({"err":"a tray icon with the id t1 exists"})"},
    {"plugin:tray|new", R"({"id":"t2","tempDirPath":"rel"})",
     R"({"err":"the icon directory must be an absolute path"})"},
    {"plugin:tray|new", R"({"id":"t3","menu":5})", R"({"err":"the tray menu must be a menu"})"},
    {"plugin:tray|new", R"({"id":"t4","menu":1})", R"({"err":"resource id 1 is not a menu"})"},
    {"plugin:tray|new", R"({"id":"t5","icon":4})", R"({"err":"resource id 4 is not a image"})"},
    {"plugin:tray|get_by_id", R"({"id":"t1"})", R"({"ok":12})"},
    {"plugin:tray|get_by_id", R"({"id":"zz"})", R"({"ok":null})"},
    {"plugin:tray|get_by_id", R"({})", R"({"err":"a tray id is required"})"},
    {"plugin:tray|set_tooltip", R"({"rid":12,"tooltip":"Other"})", R"({"ok":null})"},
    {"plugin:tray|set_title", R"({"rid":12,"title":"T"})", R"({"ok":null})"},
    {"plugin:tray|set_visible", R"({"rid":12})", R"({"err":"\"visible\" must be true or false"})"},
    {"plugin:tray|set_visible", R"({"rid":12,"visible":false})", R"({"ok":null})"},
    {"plugin:tray|set_show_menu_on_left_click", R"({"rid":12})",
     R"({"err":"\"onLeft\" must be true or false"})"},
    {"plugin:tray|set_show_menu_on_left_click", R"({"rid":12,"onLeft":false})", R"({"ok":null})"},
    {"plugin:tray|set_temp_dir_path", R"({"rid":12,"path":"rel"})",
     R"({"err":"the icon directory must be an absolute path"})"},
    {"plugin:tray|set_menu", R"({"rid":12,"menu":5})", R"({"err":"the tray menu must be a menu"})"},
    {"plugin:tray|set_menu", R"({"rid":12,"menu":null})", R"({"ok":null})"},
    {"plugin:tray|set_menu", R"({"rid":12,"menu":11})", R"({"ok":null})"},
    {"plugin:tray|set_icon", R"({"rid":12,"icon":2})", R"({"ok":null})"},
    {"plugin:tray|set_icon", R"({"rid":12,"icon":5})", R"({"err":"resource id 5 is not a image"})"},
    {"plugin:tray|set_icon_as_template", R"({"rid":12})", R"({"ok":null})"},
    {"plugin:tray|set_icon_with_as_template", R"({"rid":12,"icon":3})", R"({"ok":null})"},
    {"plugin:tray|set_title", R"({"rid":1})", R"({"err":"resource id 1 is not a tray icon"})"},
    {"plugin:tray|remove_by_id", R"({"id":"t1"})", R"({"ok":null})"},
    {"plugin:tray|remove_by_id", R"({"id":"t1"})", R"({"err":"no tray icon with the id t1"})"},
    {"plugin:tray|remove_by_id", R"({})", R"({"err":"a tray id is required"})"},
    {"plugin:tray|set_title", R"({"rid":12})", R"({"err":"resource id 12 not found"})"},
    // The default menu: twenty items and submenus (13 to 32), then itself.
    {"plugin:menu|create_default", R"({})",
     R"({"ok":{"rid":33,"id":"orvanta-menu-25","kind":"Menu"}})"},
    {"plugin:menu|items", R"({"rid":33})",
     R"({"ok":[{"rid":15,"id":"orvanta-menu-7","kind":"Submenu"},{"rid":23,"id":"orvanta-menu-15","kind":"Submenu"},{"rid":25,"id":"orvanta-menu-17","kind":"Submenu"},{"rid":30,"id":"orvanta-menu-22","kind":"Submenu"},{"rid":32,"id":"orvanta-menu-24","kind":"Submenu"}]})"},
    {"plugin:menu|text", R"({"rid":22})", R"({"ok":"Select All"})"},
    // A tray icon without an id is named by its number; closing it frees its id.
    {"plugin:tray|new", R"({})", R"({"ok":{"rid":34,"id":"orvanta-tray-34"}})"},
    {"plugin:resources|close", R"({"rid":34})", R"({"ok":null})"},
    {"plugin:tray|get_by_id", R"({"id":"orvanta-tray-34"})", R"({"ok":null})"},
    {"plugin:resources|close", R"({"rid":1})", R"({"ok":null})"},
    {"plugin:image|size", R"({"rid":1})", R"({"err":"resource id 1 not found"})"},
    {"plugin:menu|set_icon", R"({"rid":7,"icon":1})", R"({"err":"resource id 1 not found"})"},
};
#undef OV_PNG

// Folds a result into an object with a single key, the same shape as the answers in the table, so
// that the parent can compare with plain equality. A success without a value appears as
// {"ok":null}, and pixel data as a list of numbers under "bytes".
Json answer_json(const CommandResult& r) {
  // Errors and bytes are sorted out first; json() is read just for what remains.
  if (r.is_error()) return Json{{"err", r.error_text()}};
  if (r.is_bytes()) return Json{{"bytes", r.raw()}};
  return Json{{"ok", r.json()}};
}

// The child: the operations over a hidden window with a menu box; writes every answer in order.
[[noreturn]] void run_resource_cases(const std::string& out) {
  // The exit codes 2 and 3 tell a missing display from an app that could not be built. Either way
  // no report appears, so the parent stops at its wait for one.
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(2);
  // Static storage keeps the empty table alive until the process ends, so a reference held by the
  // context stays valid.
  static const context::AssetTable no_assets{};
  Builder b;
  b.args({"resources-test"});
  auto app = b.build(context::build_app_context(no_assets));
  // The check comes before the double dereference below, which goes through the result and then
  // through the pointer inside it.
  if (!app) std::_Exit(3);
  // The window is never shown here, and the popup row that expects "the window is not shown"
  // depends on that. Showing it would change that answer.
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The window takes over the box's floating reference, so the raw pointer captured below stays
  // valid as long as the window does. Neither is destroyed before the process exits.
  gtk_container_add(GTK_CONTAINER(win), box);
  ShellWindows windows;
  // Just the label "main" resolves. The rows that pass "nowhere" get a null window from here,
  // which is what leads to "window not found".
  windows.window = [win](const std::string& l) { return l == "main" ? win : nullptr; };
  // There is no web view for any label, so the rows must be answerable without one.
  windows.view = [](const std::string&) -> WebKitWebView* { return nullptr; };
  windows.menu_box = [box](const std::string& l) { return l == "main" ? GTK_BOX(box) : nullptr; };
  windows.labels = [] { return std::vector<std::string>{"main"}; };
  // Agrees with the label given in each call below, so a row that names no window, such as the
  // first set_as_window_menu, lands on the same window whichever of the two is used.
  windows.focused_label = [] { return std::string("main"); };
  std::map<std::string, Operation> ops;
  // Fills ops from the app and the window callbacks. Both stay in scope for all the calls below,
  // as the function leaves by ending the process.
  register_resource_operations(**app, windows, ops);
  // Each inner pair starts with a string, so the JSON library reads the braces as an object with
  // two keys and not as nested lists.
  Json report{{"answers", Json::array()}, {"ops", Json::array()}};
  // The parent never registers the operations itself, so the names travel back in the report for
  // its comparison with the rows.
  for (const auto& [name, op] : ops) report["ops"].push_back(name);
  // All rows share one app and one set of operations; this is how an image created by an early row
  // can be used by a later one.
  for (const auto& c : kResourceCases) {
    // Kept in a named variable so that it outlives the call, even if OpCall just refers to it.
    const Json args = Json::parse(c.args);
    OpCall call{**app, "main", "main", CallerOrigin{}, args};
    // Stays in place if the operation never replies. It is a string while each row expects an
    // object, so it cannot pass for an answer. The reply has to come before the operation returns,
    // since it writes into this variable and nothing here waits for it.
    Json answer = "unanswered";
    if (auto it = ops.find(c.op); it != ops.end())
      it->second(call, [&answer](CommandResult r) { answer = answer_json(r); });
    else
      answer = "no such operation";
    // One entry per row, found or not, keeps the position in the report equal to the row's index
    // in the table.
    report["answers"].push_back(answer);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(out + ".part") << report.dump();
  // The final name appears only once the content is complete, so a parent watching for that path
  // cannot read half a report.
  fs::rename(out + ".part", out);
  std::fflush(stderr);
  // Ends the process without running destructors or returning to the test runner, so neither GTK
  // nor the app is torn down. The parent expects this 0.
  std::_Exit(0);
}

// The same test body plays both roles. The parent starts this binary again with the variable set,
// and that child turns off at the first line and never returns. The name passed to
// run_self_until_report has to follow any renaming of the test.
TEST(ShellResources, EveryOperationAnswersItsCasesInOrder) {
  // Comes before the Xvfb check and the desktop, so the child does not start a second display of
  // its own.
  if (const char* out = std::getenv("OV_RESOURCES_TEST_OUT")) run_resource_cases(out);
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // Declared before the child, so it is destroyed after it: the display and the directory outlast
  // the process that uses them.
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const std::string out = desktop.dir().path() + "/answers.json";
  testing::Child child;
  ASSERT_TRUE(testing::run_self_until_report(
      child, "ShellResources.EveryOperationAnswersItsCasesInOrder",
      desktop.child_env({{"OV_RESOURCES_TEST_OUT", out}}), desktop.dir().path(), out, 40s))
      << child.stderr_text();
  // The report is in place slightly before the child exits, hence a separate wait for its exit
  // code.
  EXPECT_EQ(child.wait(10s), 0);
  // With exceptions turned off, a missing or broken report gives a discarded value, which the next
  // assertion turns into a normal test failure.
  const Json r = Json::parse(std::ifstream(out), nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  const Json& answers = r["answers"];
  // Stops the test on a mismatch, because the loop indexes the table by the report's positions.
  ASSERT_EQ(answers.size(), std::size(kResourceCases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = kResourceCases[i];
    // Does not stop at a mismatch, so one run shows them all. Read the first one first: if a row
    // fails to create its resource, later ids come out one too low and rows that are right in
    // themselves fail too.
    EXPECT_EQ(answers[i], Json::parse(c.answer)) << "row " << i << ": " << c.op << " " << c.args;
  }
  // Every operation of the table is among the rows.
  std::set<std::string> in_rows;
  // Repeated operations collapse in the set: the three popup rows count once.
  for (const auto& c : kResourceCases) in_rows.insert(c.op);
  // Equality works in both directions: a newly registered operation without a row fails here, and
  // so does a row whose operation is not registered.
  EXPECT_EQ(r["ops"].get<std::set<std::string>>(), in_rows);
}

}  // namespace
}  // namespace orvanta::shell
