// Study plans and their calendar export through ov-invoke against the fake service: requests,
// stored copies, and the calendar file saved in Downloads and handed to the desktop's handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/planner/study_plan_commands.h"
#include "testing/invoke/invoke_cases.h"
#include "testing/process/process.h"

namespace orvanta::planner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandCase;
using testing::kPlainError;
using testing::RefusedCase;
using testing::Reply;

using StudyPlanInvoke = testing::InvokeTest;

// The create rows cover the merge of language and startDate into input: empty text leaves input's
// own value, other text replaces it, and the array [1,2] goes out as it is. Id -3 shows that ids
// are signed and go into the path without a range check. Delete answers null even to a body that
// is not JSON.
TEST_F(StudyPlanInvoke, EveryCommandSendsItsRequestAndAnswers) {
  const std::vector<CommandCase> cases = {
      {"list_study_plans",
       {},
       "GET",
       "/study-plans",
       std::nullopt,
       std::nullopt,
       R"({"plans":[{"id":1}]})",
       std::nullopt,
       kPlainError,
       R"({"plans":[{"id":1}]})"},
      {"get_study_plan",
       {{"id", 42}},
       "GET",
       "/study-plans/42",
       std::nullopt,
       std::nullopt,
       R"({"id":42})",
       std::nullopt,
       kPlainError,
       R"({"id":42})"},
      {"create_study_plan",
       {{"input", {{"language", "fr"}, {"goal", "x"}}},
        {"language", ""},
        {"startDate", "2025-03-01"}},
       "POST",
       "/study-plans",
       R"({"goal":"x","language":"fr","startDate":"2025-03-01"})",
       std::nullopt,
       R"({"id":9})",
       std::nullopt,
       kPlainError},
      {"create_study_plan",
       {{"input", {{"language", "fr"}}}, {"language", "de"}},
       "POST",
       "/study-plans",
       R"({"language":"de"})",
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"create_study_plan",
       {{"input", {1, 2}}, {"language", "de"}, {"startDate", "s"}},
       "POST",
       "/study-plans",
       "[1,2]",
       std::nullopt,
       R"({"id":9})",
       std::nullopt,
       kPlainError},
      {"delete_study_plan",
       {{"id", -3}},
       "DELETE",
       "/study-plans/-3",
       std::nullopt,
       std::nullopt,
       "not json",
       "null",
       kPlainError},
      {"toggle_study_plan_item",
       {{"planId", 7}, {"itemId", 3}, {"done", true}},
       "POST",
       "/study-plans/7/items/3",
       R"({"done":true})",
       std::nullopt,
       R"({"done":true})",
       std::nullopt,
       kPlainError},
  };
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

// Numbers and flags must have their JSON type: "42" is not read as 42, 4.5 is not cut to 4 and
// "true" is not a bool. In the create row input is decoded first and accepted, so the message
// names language.
TEST_F(StudyPlanInvoke, BadArgumentsAreRefusedBeforeAnyRequest) {
  auto refusal = [](const char* key, const char* cmd) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  const std::vector<RefusedCase> cases = {
      {"get_study_plan", {{"id", "42"}}, refusal("id", "get_study_plan")},
      {"get_study_plan", {{"id", 4.5}}, refusal("id", "get_study_plan")},
      {"create_study_plan",
       {{"input", {}}, {"language", 3}},
       refusal("language", "create_study_plan")},
      {"toggle_study_plan_item",
       {{"planId", 1}, {"itemId", 3.5}, {"done", true}},
       refusal("itemId", "toggle_study_plan_item")},
      {"toggle_study_plan_item",
       {{"planId", 1}, {"itemId", 3}, {"done", "true"}},
       refusal("done", "toggle_study_plan_item")},
      {"study_plan_calendar",
       {{"id", 1}},
       "invalid args `title` for command `study_plan_calendar`: command study_plan_calendar "
       "missing required key title"},
      {"study_plan_calendar", {{"id", "1"}, {"title", "t"}}, refusal("id", "study_plan_calendar")},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

TEST_F(StudyPlanInvoke, StoredPlansAreServedPerKeyWhenTheServiceIsOutOfReach) {
  svc_->on("GET", "/study-plans/5", Reply::text(200, R"({"id":5,"t":"a"})", "application/json"));
  // This run must succeed, since it leaves the stored copy that the later run for plan 5 depends
  // on.
  ASSERT_EQ(home_->run("get_study_plan", {{"id", 5}}).output, R"({"id":5,"t":"a"})");
  home_->set_api_base("http://127.0.0.1:9");
  auto five = home_->run("get_study_plan", {{"id", 5}});
  auto six = home_->run("get_study_plan", {{"id", 6}});
  home_->set_api_base(svc_->base_url());
  EXPECT_EQ(five.output, R"({"id":5,"t":"a"})") << five.stderr_text;
  EXPECT_EQ(six.status, 1) << "a copy of another plan is never served";
  EXPECT_EQ(six.error, testing::kNetworkText);
}

// Binary mode keeps the CRLF line ends of a calendar. A file that cannot be opened gives "", which
// lets opened poll before the handler has written anything.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted to be comparable with a
  // written list.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a Downloads folder of its own and a desktop handler that writes down what it was
// asked to open.
class CalendarExport : public StudyPlanInvoke {
 protected:
  void SetUp() override {
    StudyPlanInvoke::SetUp();
    // A skip in the base SetUp only returns from that function, and home_ may then be unset.
    if (IsSkipped()) return;
    // runs_ counts over the tests of the process, so names like Calendars-1 and Calendars-2 keep
    // one test's files out of another's exact listing even in the same home.
    downloads_ = home_->home() / ("Calendars-" + std::to_string(++runs_));
    home_->set_downloads(downloads_);
    // The desktop's handler for text/calendar, found by GIO in the user's data and config
    // folders of the temporary home: it records the argument it was started with.
    fs::path data = home_->home() / ".local/share";
    fs::create_directories(data / "applications");
    record_ = home_->home() / "opened.txt";
    // A record left by an earlier test would count towards the n lines that opened waits for.
    fs::remove(record_);
    fs::path script = home_->home() / "record-open.sh";
    // The quoted "$1" and printf keep the spaces in a name, and >> adds a line per start, so two
    // exports leave two lines.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // %f makes GIO hand over a local path in place of the URI, so the record holds plain paths.
    std::ofstream(data / "applications/ov-calendar-record.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << script.string()
        << " %f\nMimeType=text/calendar;\n";
    // ofstream creates no directories, so .config must exist by now or the default handler is
    // silently not set.
    std::ofstream(home_->home() / ".config/mimeapps.list")
        << "[Default Applications]\ntext/calendar=ov-calendar-record.desktop\n";
  }
  void TearDown() override {
    // Later tests may use the same home, so the usual folder is put back. home_ is checked because
    // TearDown also runs after a skipped SetUp.
    if (home_) home_->set_downloads(home_->home() / "Downloads");
  }
  // The lines the handler recorded, once `n` have come (the handler runs on its own).
  std::vector<std::string> opened(size_t n) {
    std::vector<std::string> lines;
    // The record is read whole on each poll, so lines is cleared first or earlier lines would
    // count twice. If the time runs out, the lines found so far are returned and the caller's
    // comparison shows what is lacking.
    testing::wait_until(
        [&] {
          lines.clear();
          std::istringstream in(file_text(record_));
          for (std::string l; std::getline(in, l);) lines.push_back(l);
          return lines.size() >= n;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    return lines;
  }
  static inline int runs_ = 0;
  fs::path downloads_;
  fs::path record_;
};

TEST(CalendarFileUri, EscapesAllButUnreservedBytesAndSlashes) {
  EXPECT_EQ(file_uri("/home/a b/Week 3_ 100%~.ics"), "file:///home/a%20b/Week%203_%20100%25~.ics");
  // Each byte of é is escaped by itself, as %C3%A9. A bare # or ? would begin a fragment or a
  // query and cut the path short.
  EXPECT_EQ(file_uri("/tmp/\xC3\xA9t\xC3\xA9+#?.ics"), "file:///tmp/%C3%A9t%C3%A9%2B%23%3F.ics");
}

TEST_F(CalendarExport, SavesTheServiceBytesUnderTheTitleAndNeverReplacesAFile) {
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
  // The first path refuses and the second delivers, so this export also covers the fallback
  // between the two.
  svc_->on("GET", "/study-plans/7/calendar.ics",
           Reply::json(404, {{"error", {{"message", "no"}}}}));
  svc_->on("GET", "/studyplans/7/calendar.ics", Reply::text(200, ics, "text/calendar"));
  const json args = {{"id", 7}, {"title", "Week 3: Exams/Finals"}};

  auto first = home_->run("study_plan_calendar", args);
  ASSERT_EQ(first.status, 0) << first.stderr_text;
  const fs::path saved = downloads_ / "Week 3_ Exams_Finals.ics";
  EXPECT_EQ(first.output, json(saved.string()).dump());
  EXPECT_EQ(file_text(saved), ics);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(svc_->count("GET", "/study-plans/7/calendar.ics"), 1u);
  EXPECT_EQ(svc_->count("GET", "/studyplans/7/calendar.ics"), 1u);

  auto second = home_->run("study_plan_calendar", args);
  ASSERT_EQ(second.status, 0) << second.stderr_text;
  const fs::path copy = downloads_ / "Week 3_ Exams_Finals (2).ics";
  EXPECT_EQ(second.output, json(copy.string()).dump());
  // A space sorts before a dot, so the (2) copy comes first.
  EXPECT_EQ(names_in(downloads_),
            (std::vector<std::string>{"Week 3_ Exams_Finals (2).ics", "Week 3_ Exams_Finals.ics"}))
      << "no .part file stays behind";

  // Each saved file went to the handler as one argument, exactly as written.
  auto lines = opened(2);
  // The handler runs apart from the export, so the two records may arrive in either order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{copy.string(), saved.string()}));
}

// A title past the folder's name limit is cut between characters; the calendar is saved, and
// its second copy's name with " (2)" fits too.
TEST_F(CalendarExport, TitlesPastTheFolderLimitAreCutToFit) {
  const std::string ics = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  svc_->on("GET", "/study-plans/9/calendar.ics", Reply::text(200, ics, "text/calendar"));
  std::string title;
  // é takes two bytes in UTF-8, so the title is 260 bytes. With a limit of 255, .ics and .part
  // take 9 and leave 246 for the stem, 123 characters; with " (2)" as well, 242 remain, which is
  // 121.
  for (int i = 0; i < 130; ++i) title += "\u00e9";
  const size_t limit = static_cast<size_t>(::pathconf(downloads_.c_str(), _PC_NAME_MAX));
  std::vector<std::string> names;
  for (const char* tail : {".ics", " (2).ics"}) {
    SCOPED_TRACE(tail);
    auto run = home_->run("study_plan_calendar", {{"id", 9}, {"title", title}});
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const fs::path saved = json::parse(run.output).get<std::string>();
    EXPECT_EQ(file_text(saved), ics);
    const std::string name = saved.filename().string();
    names.push_back(name);
    ASSERT_GT(name.size(), std::strlen(tail));
    const std::string stem = name.substr(0, name.size() - std::strlen(tail));
    EXPECT_EQ(stem + tail, name);
    EXPECT_LE(name.size() + std::strlen(".part"), limit);
    // One more two-byte character, the 2 here, must go past the limit: with a limit of 255 the
    // first name gives 246 + 4 + 5 + 2 = 257.
    EXPECT_GT(stem.size() + std::strlen(tail) + std::strlen(".part") + 2, limit) << "cut no more";
    EXPECT_EQ(title.compare(0, stem.size(), stem), 0);
    EXPECT_EQ(stem.size() % 2, 0u) << "cut between characters";
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(downloads_), names);
}

TEST_F(CalendarExport, NamesFallBackAndFailuresWriteNothing) {
  const std::string ics = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  svc_->on("GET", "/study-plans/8/calendar.ics", Reply::text(200, ics, "text/calendar"));
  struct Name {
    const char* title;
    const char* file;
  };
  // The order matters: "..." cleans to nothing and takes study-plan.ics, so the empty title after
  // it gets (2). Dots and spaces go from the ends only, each slash becomes _, and .ics is added
  // even to a name such as a.ics.exe.
  const Name names[] = {
      {"  ..Revision plan..  ", "Revision plan.ics"},
      {"...", "study-plan.ics"},
      {"", "study-plan (2).ics"},
      {"///", "___.ics"},
      {"essay", "essay.ics"},
      {"\u041f\u043b\u0430\u043d", "\u041f\u043b\u0430\u043d.ics"},
      {"a.ics.exe", "a.ics.exe.ics"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.title);
    auto run = home_->run("study_plan_calendar", {{"id", 8}, {"title", n.title}});
    EXPECT_EQ(run.output, json((downloads_ / n.file).string()).dump()) << run.stderr_text;
  }

  // Taken after the good exports; the empty calendar, the two failing paths and the unknown folder
  // must leave this listing as it is.
  const auto before = names_in(downloads_);
  svc_->on("GET", "/study-plans/8/calendar.ics", Reply::text(200, "", "text/calendar"));
  auto empty = home_->run("study_plan_calendar", {{"id", 8}, {"title", "t"}});
  EXPECT_EQ(empty.error, "empty calendar");

  // Both paths failing: the first one's error is the user's.
  svc_->on("GET", "/study-plans/8/calendar.ics", Reply::json(500, testing::failing_body()));
  svc_->on("GET", "/studyplans/8/calendar.ics",
           Reply::json(404, {{"error", {{"message", "gone"}}}}));
  auto both = home_->run("study_plan_calendar", {{"id", 8}, {"title", "t"}});
  EXPECT_EQ(both.error, kPlainError);

  // With the calendar back in place, the folder is the only cause left for an error.
  svc_->on("GET", "/study-plans/8/calendar.ics", Reply::text(200, ics, "text/calendar"));
  home_->set_downloads(std::nullopt);
  auto nowhere = home_->run("study_plan_calendar", {{"id", 8}, {"title", "t"}});
  EXPECT_EQ(nowhere.error, "unknown path");
  home_->set_downloads(downloads_);
  EXPECT_EQ(names_in(downloads_), before);

  home_->set_downloads(downloads_ / "missing");
  // The folder is removed after it has been set, so the write meets a directory that is not there.
  fs::remove(downloads_ / "missing");
  auto missing = home_->run("study_plan_calendar", {{"id", 8}, {"title", "t"}});
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvanta::planner
