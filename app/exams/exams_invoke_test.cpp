// Every command of exam practice, question banks, problems, writing, lessons, essays, study
// preferences, assessments, challenges and assignments, through ov-invoke against the fake
// service: a real keyring holds the tokens, a real SQLite file the stored copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::exams {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandCase;
using testing::FakeService;
using testing::InvokeHome;
using testing::kPlainError;
using testing::RefusedCase;
using testing::Reply;

// Checks the commands with two tables: calls that must reach the service with an exact request,
// and calls that must be refused before anything is sent. A row holds a command, its arguments and
// the expected outcome, and the shared helpers testing::expect_case and testing::expect_refused
// run it, so the tests themselves are data and a loop. Both use home_ and svc_ from
// testing::InvokeTest, so rows of one test share a home and what earlier rows left in it. After
// the first table, the file saved by export_writer is read back to check its bytes.
std::string read_text(const fs::path& p) {
  // Binary mode keeps the bytes as stored, with no line-ending translation, so the comparison is
  // exact.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened gives an empty string rather than an exception, so a missing
  // export shows up as a failed comparison with "PK-bytes".
  return ss.str();
}

using ExamsInvoke = testing::InvokeTest;

// A row gives the command, arguments, method, path and expected request body, where nullopt stands
// for no body. Optional columns follow: a time limit in seconds, the service's successful answer,
// the command's output, the error text for a failing answer, the output when a stored copy
// replaces that error, and extra ov-invoke options. Columns are positional, so one in the middle
// has to be filled with nullopt to reach a later one, as guide_sheet_save does before its
// --save-dialog option.
TEST_F(ExamsInvoke, EveryCommandSendsItsRequestAndAnswersInItsForm) {
  // export_writer answers with the full path of the saved file, which depends on the home of this
  // run, so the expected text is put together here. The row then dumps it as JSON, because the
  // command's output is a quoted JSON string.
  const std::string downloads = (home_->home() / "Downloads").string();
  // Several rows pin down how input is adjusted before sending. A count of 25 becomes 10, 0
  // becomes 1 and null becomes 5 in writing_prompts_generate. The steps "a\r\nb", " c " and " \n "
  // become a, b and c: split at line ends, trimmed, blanks dropped. An empty language is left out,
  // but an empty focus is sent. Expected bodies list their keys alphabetically, except that of
  // study_prefs_save, which must keep its field order. Empty lists are written json::array()
  // because bare braces would make a null.
  const std::vector<CommandCase> cases = {
      // practice exams
      {"exams_list", {}, "GET", "/exams", std::nullopt},
      {"exams_get", {{"examId", -7}}, "GET", "/exams/-7", std::nullopt},
      {"exams_get", {{"examId", 0}}, "GET", "/exams/0", std::nullopt},
      {"exams_create", {{"config", {{"title", "T"}, {"count", "10"}, {"notes", 1}, {"Title", "y"}}}},
       "POST", "/exams", R"({"count":"10","title":"T"})"},
      {"exams_create", {{"config", json::array({1})}}, "POST", "/exams", "{}"},
      {"exams_submit_attempt", {{"examId", 42}, {"attempt", {{"answers", {1}}, {"extra", 1}}}},
       "POST", "/exams/42/attempts", R"({"answers":[1]})"},
      // question bank and sources
      {"exams_mark_answer", {{"itemId", 3}, {"text", "  B \n"}}, "POST",
       "/question-bank/items/3/mark", R"({"text":"B"})", 600},
      {"exams_explain", {{"itemId", 3}}, "POST", "/question-items/3/explain", "{}", 600},
      {"exams_set_answer", {{"itemId", 3}, {"correctIndex", -1}}, "PATCH", "/question-items/3",
       R"({"correctIndex":-1})", std::nullopt, R"({"ok":1})", "null"},
      {"exams_answer_question_source", {{"documentId", "a b/c"}, {"action", "dismiss"}}, "POST",
       "/documents/a%20b%2Fc/question-source", R"({"action":"dismiss"})"},
      {"exams_question_sources", {}, "GET", "/question-sources", std::nullopt, std::nullopt,
       R"({"ok":1})", "[]", "question-sources: HTTP 500"},
      {"exams_list_questions", {{"documentIds", {"d1", "d,2"}}, {"moduleIds", json::array()}},
       "GET", "/question-bank?documentIds=d1%2Cd%2C2&moduleIds=", std::nullopt},
      {"exams_question_bank_job", {{"documentId", "d1"}}, "GET", "/documents/d1/question-bank",
       std::nullopt},
      {"exams_start_question_bank", {{"documentId", ""}}, "POST", "/documents//question-bank",
       std::nullopt},
      // problems
      {"problems_list", {{"moduleId", "a/b"}}, "GET", "/modules/a%2Fb/problems", std::nullopt},
      {"problems_attempts", {{"itemId", 7}}, "GET", "/question-items/7/problem-attempts",
       std::nullopt},
      {"problems_solve_check",
       {{"itemId", 7}, {"steps", {"a\r\nb", " c ", " \n "}}, {"finalAnswer", " 42 "}, {"deckName", "  "}},
       "POST", "/question-items/7/solve-check", R"({"deckName":"","final":"42","steps":["a","b","c"]})",
       90},
      // writing
      {"writing_prompts", {{"moduleId", "m 1"}}, "GET", "/modules/m%201/writing/prompts",
       std::nullopt},
      {"writing_prompts_generate", {{"moduleId", "m1"}, {"count", 25}}, "POST",
       "/modules/m1/writing/prompts", R"({"count":10})", 600},
      {"writing_prompts_generate", {{"moduleId", "m1"}, {"count", nullptr}}, "POST",
       "/modules/m1/writing/prompts", R"({"count":5})", 600},
      {"writing_prompts_generate", {{"moduleId", "m1"}, {"count", 0}}, "POST",
       "/modules/m1/writing/prompts", R"({"count":1})", 600},
      {"writing_attempts", {{"moduleId", "m1"}}, "GET", "/modules/m1/writing/attempts",
       std::nullopt},
      {"writing_attempt_create",
       {{"moduleId", "m1"},
        {"attempt", {{"prompt", "p"}, {"answer", "a"}, {"score", 3}, {"Prompt", "x"},
                     {"rubric", {{"text", "t"}, {"weight", 2}}}}}},
       "POST", "/modules/m1/writing/attempts", R"({"answer":"a","prompt":"p","rubric":{"text":"t"}})",
       600},
      {"writing_attempt_create", {{"moduleId", "m1"}, {"attempt", {{"rubric", "r"}, {"kind", 1}}}},
       "POST", "/modules/m1/writing/attempts", R"({"kind":1})", 600},
      {"writing_attempt_get", {{"attemptId", "w/1"}}, "GET", "/writing/attempts/w%2F1",
       std::nullopt},
      {"writing_attempt_delete", {{"attemptId", "w1"}}, "DELETE", "/writing/attempts/w1",
       std::nullopt, std::nullopt, R"({"ok":1})", "null"},
      // lessons and guide sheets
      {"lesson_generate", {{"materialId", "mat/1"}, {"docIds", json::array()}}, "POST",
       "/materials/mat%2F1/lesson", R"({"docIds":[]})", 600},
      {"lesson_get", {{"materialId", "mat1"}}, "GET", "/materials/mat1/notes?mode=lesson",
       std::nullopt},
      {"guide_sheet_save", {{"moduleId", "m/1"}, {"format", "PDF"}}, "GET",
       "/modules/m%2F1/guide/sheet?format=pdf", std::nullopt, std::nullopt, "%PDF-1.4", "null",
       kPlainError, std::nullopt, {"--save-dialog=cancel"}},
      // essays
      {"get_writer_essays", {}, "GET", "/writer/essays", std::nullopt, std::nullopt, R"({"ok":1})",
       std::nullopt, kPlainError},
      {"put_writer_essay", {{"essayId", "e 1"}, {"body", {{"t", 1}}}}, "PUT", "/writer/essays/e%201",
       R"({"t":1})", std::nullopt, "not json", "null", kPlainError},
      {"delete_writer_essay", {{"essayId", "e1"}, {"updatedAt", 5}}, "DELETE", "/writer/essays/e1",
       R"({"updatedAt":5})", std::nullopt, "", "null", kPlainError},
      {"export_writer",
       {{"html", "<p>x</p>"}, {"format", "Docx"}, {"filename", "a/b:c"}, {"marginCm", 2}},
       "POST", "/writer/export",
       R"({"defaults":null,"filename":"a/b:c","format":"docx","html":"<p>x</p>","marginCm":2.0})",
       std::nullopt, "PK-bytes", json(downloads + "/a_b_c.docx").dump(), kPlainError},
      // study preferences and reports
      {"study_prefs_get", {}, "GET", "/me/study-preferences", std::nullopt},
      {"study_prefs_save",
       {{"preset", "p"}, {"examName", ""}, {"customInstructions", "c"}, {"guideEmoji", false},
        {"tone", nullptr}, {"calendar", " x "}, {"audioFirst", true}},
       "PUT", "/me/study-preferences",
       R"({"preset":"p","examName":"","customInstructions":"c","guideEmoji":false,"calendar":" x ","audioFirst":true})"},
      {"content_report",
       {{"report", {{"refKind", "k"}, {"refId", 1}, {"RefKind", "x"}, {"note", {{"a", {1}}}}}}},
       "POST", "/content-reports", R"({"note":{"a":[1]},"refId":1,"refKind":"k"})"},
      {"content_report", {{"report", "text"}}, "POST", "/content-reports", "{}"},
      // assessments and challenges
      {"generate_assessment",
       {{"moduleIds", json::array()}, {"count", 0}, {"difficulty", "easy"}, {"mix", nullptr},
        {"assessmentType", "quiz"}, {"name", "n"}, {"focus", ""}},
       "POST", "/assessments/generate",
       R"({"count":0,"difficulty":"easy","focus":"","mix":null,"moduleIds":[],"name":"n","source":"auto","type":"quiz"})",
       600, R"({"ok":1})", std::nullopt, kPlainError},
      {"grade_assessment", {{"items", {{"a", 1}}}, {"language", ""}}, "POST", "/assessments/grade",
       R"({"items":{"a":1}})", std::nullopt, R"({"ok":1})", std::nullopt, kPlainError},
      {"grade_practice",
       {{"id", "i"}, {"prompt", "p"}, {"response", ""}, {"modelAnswer", "m"}, {"keyPoints", "k"}},
       "POST", "/assessments/grade",
       R"({"items":[{"id":"i","keyPoints":"k","modelAnswer":"m","prompt":"p","response":""}]})",
       std::nullopt, R"({"ok":1})", std::nullopt, kPlainError},
      {"parse_past_paper",
       {{"data", "ZGF0YQ=="}, {"mime", "application/pdf"}, {"filename", "p.pdf"}, {"language", "de"}},
       "POST", "/courses/pastpaper",
       R"({"data":"ZGF0YQ==","filename":"p.pdf","language":"de","mime":"application/pdf"})",
       std::nullopt, R"({"ok":1})", std::nullopt, kPlainError},
      {"practice_feedback", {{"setId", "s 1/2"}, {"vote", ""}}, "POST",
       "/practice/s%201%2F2/feedback", R"({"vote":""})", std::nullopt, "not json", "null",
       kPlainError},
      {"challenge_attempts", {{"setId", ""}}, "GET", "/practice//attempts", std::nullopt,
       std::nullopt, R"({"ok":1})", std::nullopt, kPlainError},
      {"grade_challenge",
       {{"setId", "s1"}, {"index", 0}, {"answer", ""}, {"docIds", json::array()}, {"language", nullptr}},
       "POST", "/practice/s1/grade", R"({"answer":"","docIds":[],"index":0})", std::nullopt,
       R"({"ok":1})", std::nullopt, kPlainError},
      // assignments: the 500 answers the copy the 200 stored
      {"get_assignment_by_id", {{"assignmentId", "as/1"}}, "GET", "/assignments/as%2F1",
       std::nullopt, std::nullopt, R"({"ok":1})", std::nullopt, kPlainError, R"({"ok":1})"},
      {"list_assignments", {{"moduleId", "m 1"}}, "GET", "/modules/m%201/assignments",
       std::nullopt, std::nullopt, R"({"ok":2})", std::nullopt, kPlainError, R"({"ok":2})"},
      {"get_assignment", {{"moduleId", "m 1"}}, "GET", "/modules/m%201/assignment", std::nullopt,
       std::nullopt, R"({"ok":3})", std::nullopt, kPlainError, R"({"ok":3})"},
      {"answer_assignment",
       {{"moduleId", "m1"}, {"assignmentDocIds", {1, 2}}, {"rubricDocIds", {-3}}, {"language", ""}},
       "POST", "/modules/m1/assignment", R"({"assignmentDocIds":[1,2],"rubricDocIds":[-3]})", 600,
       R"({"ok":1})", std::nullopt, kPlainError},
  };
  // The rows run in order against one home and service. export_writer has a single row for its
  // title: a second export of a/b:c into the same folder would be saved as "a_b_c (2).docx" and no
  // longer match the expected path. The three assignment reads use different answers, 1, 2 and 3,
  // so a copy stored for one command cannot pass for that of another.
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
  // The row itself compares just the path that the command answered; this confirms that the
  // service's bytes landed there. It has to follow the loop, which creates the file. The title
  // a/b:c has its slash and colon replaced by underscores in the file name, while the request body
  // keeps the title as typed.
  EXPECT_EQ(read_text(home_->home() / "Downloads/a_b_c.docx"), "PK-bytes");
}

// Two kinds of refusal are covered. Short texts such as empty_answer, bad_action and "format must
// be pdf or png" come from a command's own checks on arguments that had the right type. Texts
// starting with "invalid args" come from reading the arguments, before those checks. A new command
// with either kind of check needs a row here as well as one in the table of requests.
TEST_F(ExamsInvoke, OwnChecksAndArgumentRefusalsSendNothing) {
  // Builds the expected text for rows where the key and command matter but the exact reason does
  // not: refusal("examId", "exams_get") gives "invalid args `examId` for command `exams_get`: *".
  // The star takes the place of the reason that other rows spell out in full.
  auto refusal = [](const char* key, const char* cmd) {
    // The first piece is made a std::string because two C strings cannot be joined with +.
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  // These rows mark the edges of what the first table accepts. Numbers are not converted: "42" and
  // 1.5 are refused for an i64. A count of 25 is lowered to 10, but -1, 2.5 and 4294967296, one
  // more than 32 unsigned bits can hold, are refused. A format may differ in case, as PDF and Docx
  // do above, but " pdf" and "pdf " are refused because nothing is trimmed. A missing mix is an
  // error although a null one is sent as null, and a missing examName is an error although an
  // empty one is sent.
  const std::vector<RefusedCase> cases = {
      {"exams_get", {{"examId", "42"}},
       R"(invalid args `examId` for command `exams_get`: invalid type: string "42", expected i64)"},
      {"exams_get", {{"examId", 1.5}}, refusal("examId", "exams_get")},
      {"exams_submit_attempt", {{"examId", 1}}, refusal("attempt", "exams_submit_attempt")},
      {"exams_mark_answer", {{"itemId", 1}, {"text", "   "}}, "empty_answer"},
      {"exams_mark_answer", {{"itemId", 1}, {"text", "\u00a0\u3000\t"}}, "empty_answer"},
      {"exams_answer_question_source", {{"documentId", "d"}, {"action", "Accept"}}, "bad_action"},
      {"exams_answer_question_source", {{"documentId", "d"}, {"action", " accept"}}, "bad_action"},
      {"problems_solve_check",
       {{"itemId", 1}, {"steps", {"   \n\n"}}, {"finalAnswer", "  "}, {"deckName", "d"}},
       "empty_answer"},
      {"problems_attempts", {{"itemId", "7"}}, refusal("itemId", "problems_attempts")},
      {"writing_prompts_generate", {{"moduleId", "m"}, {"count", -1}},
       refusal("count", "writing_prompts_generate")},
      {"writing_prompts_generate", {{"moduleId", "m"}, {"count", 2.5}},
       refusal("count", "writing_prompts_generate")},
      {"writing_prompts_generate", {{"moduleId", "m"}, {"count", 4294967296LL}},
       refusal("count", "writing_prompts_generate")},
      {"guide_sheet_save", {{"moduleId", "m"}, {"format", "jpg"}}, "format must be pdf or png"},
      {"guide_sheet_save", {{"moduleId", "m"}, {"format", " pdf"}}, "format must be pdf or png"},
      {"export_writer", {{"html", ""}, {"format", "doc"}, {"filename", "f"}},
       "format must be pdf or docx"},
      {"export_writer", {{"html", ""}, {"format", "pdf "}, {"filename", "f"}},
       "format must be pdf or docx"},
      {"delete_writer_essay", {{"essayId", "e"}, {"updatedAt", 1.5}},
       refusal("updatedAt", "delete_writer_essay")},
      {"study_prefs_save", {{"preset", "p"}, {"customInstructions", "c"}},
       "invalid args `examName` for command `study_prefs_save`: command study_prefs_save missing "
       "required key examName"},
      {"study_prefs_save",
       {{"preset", "p"}, {"examName", "e"}, {"customInstructions", "c"}, {"shortChunks", "yes"}},
       refusal("shortChunks", "study_prefs_save")},
      {"generate_assessment",
       {{"moduleIds", json::array()}, {"count", -1}, {"difficulty", "e"}, {"mix", 1},
        {"assessmentType", "q"}, {"name", "n"}},
       refusal("count", "generate_assessment")},
      {"generate_assessment",
       {{"moduleIds", json::array()}, {"count", 1}, {"difficulty", "e"}, {"assessmentType", "q"},
        {"name", "n"}},
       refusal("mix", "generate_assessment")},
      {"grade_challenge",
       {{"setId", "s"}, {"index", 1.5}, {"answer", ""}, {"docIds", json::array()}},
       refusal("index", "grade_challenge")},
      {"answer_assignment",
       {{"moduleId", "m"}, {"assignmentDocIds", {"1"}}, {"rubricDocIds", json::array()}},
       R"(invalid args `assignmentDocIds` for command `answer_assignment`: invalid type: string "1", expected i64)"},
      {"answer_assignment",
       {{"moduleId", "m"}, {"assignmentDocIds", json::array()}, {"rubricDocIds", {1.5}}},
       refusal("rubricDocIds", "answer_assignment")},
  };
  // No replies are set up in this test, since a row belongs here just when the command must stop
  // before its request. A call that does reach the service belongs in the first table, even if the
  // service then answers with an error.
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

}  // namespace
}  // namespace orvanta::exams
