// The chat, writer and assignment streams through ov-invoke against the fake service: the
// request each sends, the events the UI gets, and the exchange the chat leaves in the cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/chat/chat_streams.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::chat {
namespace {

using nlohmann::json;
using testing::RefusedCase;
using testing::Reply;
using testing::sse_event;

using Events = std::vector<std::pair<std::string, json>>;

// Runs statements on the guest scope's database file; the first column of the rows, joined
// with " / ", for a query.
std::string sql_on(const std::filesystem::path& db, const std::string& text) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return "<open failed>";
  sqlite3_stmt* st = nullptr;
  const char* tail = text.c_str();
  // Each prepare compiles one statement and moves tail past it, so a text with several statements
  // runs them in order and their rows collect in the same string.
  while (*tail) {
    // The error text replaces any rows gathered so far, so a failed comparison shows the reason in
    // angle brackets.
    if (sqlite3_prepare_v2(h, tail, -1, &st, &tail) != SQLITE_OK) {
      out = std::string("<") + sqlite3_errmsg(h) + ">";
      break;
    }
    // SQLite gives no statement for trailing blanks or a comment, so there is nothing left to
    // step.
    if (!st) break;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += " / ";
      // SQL NULL comes back as a null pointer and is written as "<null>". The text belongs to the
      // statement and is valid only until the next step, so it is copied at once.
      const unsigned char* v = sqlite3_column_text(st, 0);
      out += v ? reinterpret_cast<const char*>(v) : "<null>";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// Adds two helpers to the shared fixture: cache fills the app's database through a real command,
// and rows reads the stored messages back directly, without going through the app.
class StreamInvoke : public testing::InvokeTest {
 protected:
  // Stores a conversation in the cache the way the app does: through a good answer.
  void cache(const json& conversation) {
    // The id goes into the route unencoded, so it must be one that encoding leaves unchanged, such
    // as "c-new".
    std::string path = "/conversations/" + conversation["id"].get<std::string>();
    svc_->on("GET", path, Reply::json(200, conversation));
    auto r = home_->run("get_conversation", {{"id", conversation["id"]}});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
  }
  // Gives one message per row as id|role|content|created_at|verified, in id order. A missing time
  // becomes "-", because joining with NULL in SQL would turn the whole row into NULL.
  std::string rows(const std::string& conversation) {
    return sql_on(home_->database(),
                  "SELECT id || '|' || role || '|' || content || '|' || coalesce(created_at, '-') "
                  "|| '|' || verified FROM chat_messages WHERE conversation_id = '" +
                      conversation + "' ORDER BY id");
  }
};

TEST_F(StreamInvoke, ChatRelaysTheReplyAndStoresTheExchange) {
  // Both conversations must be stored first, since an exchange is kept only for a conversation the
  // cache knows. "c-new" starts without messages, while "c-old" already holds 41, the id just
  // below the coming reply's 42.
  cache({{"id", "c-new"}, {"preview", "old"}, {"updatedAt", "u0"}});
  cache({{"id", "c-old"},
         {"messages", {{{"id", 41}, {"role", "assistant"}, {"content", "earlier"}}}}});
  const std::string done =
      R"({"message":{"id":42,"role":"assistant","content":"Hi there","createdAt":"2025-03-10T08:00:00Z","verified":true}})";
  for (const char* id : {"c-new", "c-old"}) {
    // The token's JSON has a line break in the middle. An event stream carries such data on
    // several lines, which have to be joined again before parsing gives the delta "Hi".
    svc_->on("POST", std::string("/conversations/") + id + "/messages",
             Reply::sse({{sse_event("status", R"({"text":"thinking"})")},
                         {sse_event("token", "{\"delta\":\n\"Hi\"}")},
                         {sse_event("done", done)}}));
  }
  // Forgets the requests made while filling the cache.
  svc_->clear_requests();
  auto run = home_->run("chat_send",
                        {{"streamId", "s1"}, {"conversationId", "c-new"}, {"message", "hello"}});
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.output, "null");
  const json message = json::parse(done)["message"];
  // Every event carries the stream id from the arguments, so the receiver can tell parallel
  // streams apart. The message in the done event is passed on whole.
  EXPECT_EQ(run.events, (Events{{"chat-status", {{"streamId", "s1"}, {"text", "thinking"}}},
                                {"chat-token", {{"streamId", "s1"}, {"delta", "Hi"}}},
                                {"chat-done", {{"streamId", "s1"}, {"message", message}}}}));
  auto sent = svc_->last("POST", "/conversations/c-new/messages");
  // Attachment lists the caller left out are sent as empty arrays, not omitted.
  EXPECT_EQ(sent.body, R"({"attachmentDocIds":[],"attachments":[],"message":"hello"})");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(sent.has_header("x-app-channel"));

  // The done event describes only the reply, so the user's row is derived from it: id 42 - 1 = 41,
  // the reply's time, and verified 0. This puts the question before its answer in id order.
  EXPECT_EQ(rows("c-new"),
            "41|user|hello|2025-03-10T08:00:00Z|0 / 42|assistant|Hi there|2025-03-10T08:00:00Z|1");
  // The list entry follows the reply too: its text replaces the preview "old" and its time
  // replaces "u0".
  EXPECT_EQ(sql_on(home_->database(),
                   "SELECT preview || '|' || updated_at FROM conversations WHERE id = 'c-new'"),
            "Hi there|2025-03-10T08:00:00Z");

  // A message the service already gave under 41 is kept; the reply joins it.
  auto old = home_->run("chat_send",
                        {{"streamId", "s2"}, {"conversationId", "c-old"}, {"message", "hello"}});
  ASSERT_EQ(old.status, 0) << old.stderr_text;
  // The user's "hello" would also have needed id 41, so it is not stored and the earlier row stays
  // as it was, still without a time.
  EXPECT_EQ(rows("c-old"),
            "41|assistant|earlier|-|0 / 42|assistant|Hi there|2025-03-10T08:00:00Z|1");

  // Offline, the stored exchange is what the conversation shows.
  home_->set_api_base("http://127.0.0.1:9");
  auto offline = home_->run("get_conversation", {{"id", "c-new"}});
  // The address is put back before the asserts, because a failing ASSERT leaves the test at once.
  home_->set_api_base(svc_->base_url());
  ASSERT_EQ(offline.status, 0) << offline.stderr_text;
  auto shown = json::parse(offline.output)["messages"];
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["content"], "hello");
  EXPECT_EQ(shown[1]["content"], "Hi there");
}

TEST_F(StreamInvoke, TheExchangeIsStoredWholeOrNotAtAll) {
  // The preview "before" is the value to look for later: any other text would mean that part of
  // the exchange was kept.
  cache({{"id", "c-tx"}, {"preview", "before"}});
  // The database refuses the assistant's row: the user's row and the preview must not stay.
  sql_on(home_->database(),
         "CREATE TRIGGER refuse_reply BEFORE INSERT ON chat_messages WHEN NEW.conversation_id = "
         "'c-tx' AND NEW.role = 'assistant' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The reply names no role, yet the trigger fires only for "assistant", so the role has to be set
  // by the code that stores the exchange.
  svc_->on("POST", "/conversations/c-tx/messages",
           Reply::sse({{sse_event("done", R"({"message":{"id":8,"content":"x"}})")}}));
  auto run =
      home_->run("chat_send", {{"streamId", "s"}, {"conversationId", "c-tx"}, {"message", "q"}});
  // Dropped right after the run, before any check can end the test early.
  sql_on(home_->database(), "DROP TRIGGER refuse_reply");
  // "refused" is the text raised by the trigger, so this line proves that the insert itself failed
  // and not some earlier step.
  EXPECT_NE(run.stderr_text.find("[chat] cache exchange failed: refused"), std::string::npos)
      << run.stderr_text;
  // Failing to store the exchange does not disturb the stream: the UI gets its done event and no
  // error.
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].first, "chat-done");
  // ABORT in a trigger undoes only the refused statement and leaves an open transaction's earlier
  // changes in place. Finding no user row therefore shows that the whole exchange was rolled back.
  EXPECT_EQ(rows("c-tx"), "");
  EXPECT_EQ(sql_on(home_->database(), "SELECT preview FROM conversations WHERE id = 'c-tx'"),
            "before");

  // A conversation that is not stored gets nothing and no line.
  svc_->on("POST", "/conversations/nowhere/messages",
           Reply::sse({{sse_event("done", R"({"message":{"id":8,"content":"x"}})")}}));
  auto unknown =
      home_->run("chat_send", {{"streamId", "s"}, {"conversationId", "nowhere"}, {"message", "q"}});
  EXPECT_EQ(unknown.stderr_text.find("[chat]"), std::string::npos) << unknown.stderr_text;
  EXPECT_EQ(rows("nowhere"), "");
}

// One streaming run: the command with its arguments, the encoded route the fake service answers,
// the reply it plays, and the exact events expected in order.
struct StreamCase {
  std::string command;
  json args;
  std::string route;
  Reply reply;
  std::string body;  // the request as sent
  Events events;
};

// The three commands report failure in different shapes. Chat adds code, status and details when
// the service's answer carries them, but sends only the text for a cut-off. The writer sends just
// a text. The assignment stream wraps everything in one event name, with the kind in "event" and
// the error's fields in "data".
TEST_F(StreamInvoke, RequestsFailuresAndCutOffsReachTheUiAsEvents) {
  // Chat and writer show this text with its "[internal]" front; the assignment stream splits it
  // into the bare sentence and the code "internal".
  const std::string cut = "[internal] The reply was cut off before it finished.";
  // The empty mentionDocIds and language are left out of the expected body, while the empty
  // message stays. attachments is passed through as given, even though it is an object here and
  // not a list.
  const json chat = {{"streamId", "s"}, {"conversationId", "a/b c"},
                     {"message", ""},   {"mentionDocIds", json::array()},
                     {"language", ""},  {"attachments", {{"k", 1}}}};
  // Only the required arguments are given, so the expected body shows the defaults: empty texts,
  // an empty list and targetWords 0.
  const json writer = {
      {"streamId", "w"}, {"moduleId", "a/b c"}, {"action", "shorten"}, {"text", "T"}};
  const json assignment = {{"streamId", "a"},
                           {"moduleId", "m"},
                           {"assignmentDocIds", {1}},
                           {"rubricDocIds", json::array()},
                           {"language", "de"}};
  // Bodies are compared as text, so the keys stand in alphabetical order, the order in which
  // nlohmann's json writes them.
  const std::string chat_body = R"({"attachmentDocIds":[],"attachments":{"k":1},"message":""})";
  const std::string writer_body =
      R"({"action":"shorten","attachmentDocIds":[],"instruction":"","selection":"","targetWords":0,"text":"T"})";
  const std::string assignment_body =
      R"({"assignmentDocIds":[1],"language":"de","rubricDocIds":[]})";
  // A stream counts as cut off when it ends without a done or error event. An event without a
  // name, or a done without data, does not count, so the second chat case ends in the cut-off
  // error. An error event does count, but tokens after it are still relayed: the data 7 is no
  // object and gives an empty delta. A done whose data is not JSON still ends the stream, as an
  // empty text for the writer and null for the assignment. The service's "  Try later " is trimmed
  // before it is shown.
  const std::vector<StreamCase> cases = {
      {"chat_send",
       chat,
       "/conversations/a%2Fb%20c/messages",
       Reply::json(
           500, {{"error",
                  {{"code", "busy"}, {"message", "  Try later "}, {"details", {{"retry", 5}}}}}}),
       chat_body,
       {{"chat-error",
         {{"streamId", "s"},
          {"error", "Try later"},
          {"code", "busy"},
          {"status", 500},
          {"details", {{"retry", 5}}}}}}},
      {"chat_send",
       chat,
       "/conversations/a%2Fb%20c/messages",
       Reply::sse({{"data: {\"delta\":\"x\"}\n\n"}, {"event: done\n\n"}}),
       chat_body,
       {{"chat-error", {{"streamId", "s"}, {"error", cut}}}}},
      {"chat_send",
       chat,
       "/conversations/a%2Fb%20c/messages",
       Reply::sse({{sse_event("error", "{}")}, {sse_event("token", "7")}}),
       chat_body,
       {{"chat-error", {{"streamId", "s"}, {"error", "error"}, {"code", ""}}},
        {"chat-token", {{"streamId", "s"}, {"delta", ""}}}}},
      {"writer_stream",
       writer,
       "/modules/a%2Fb%20c/writer/stream",
       Reply::sse({{sse_event("token", R"({"delta":"a"})")}, {sse_event("status", "{}")}}),
       writer_body,
       {{"writer-token", {{"streamId", "w"}, {"delta", "a"}}},
        {"writer-error", {{"streamId", "w"}, {"error", cut}}}}},
      {"writer_stream",
       writer,
       "/modules/a%2Fb%20c/writer/stream",
       Reply::json(500, testing::failing_body()),
       writer_body,
       {{"writer-error", {{"streamId", "w"}, {"error", testing::kPlainError}}}}},
      {"writer_stream",
       writer,
       "/modules/a%2Fb%20c/writer/stream",
       Reply::sse({{sse_event("done", "not json")}, {sse_event("done", R"({"text":"Done."})")}}),
       writer_body,
       {{"writer-done", {{"streamId", "w"}, {"text", ""}}},
        {"writer-done", {{"streamId", "w"}, {"text", "Done."}}}}},
      {"assignment_stream",
       assignment,
       "/modules/m/assignment/stream",
       Reply::sse({{sse_event("progress", R"({"p":1})")}}),
       assignment_body,
       {{"assignment-stream", {{"streamId", "a"}, {"event", "progress"}, {"data", {{"p", 1}}}}},
        {"assignment-stream",
         {{"streamId", "a"},
          {"event", "error"},
          {"data",
           {{"error", "The reply was cut off before it finished."},
            {"code", "internal"},
            {"status", 0}}}}}}},
      {"assignment_stream",
       assignment,
       "/modules/m/assignment/stream",
       Reply::json(500, testing::failing_body()),
       assignment_body,
       {{"assignment-stream",
         {{"streamId", "a"},
          {"event", "error"},
          {"data",
           {{"error", "Broke"}, {"code", "boom"}, {"status", 500}, {"details", nullptr}}}}}}},
      {"assignment_stream",
       assignment,
       "/modules/m/assignment/stream",
       Reply::sse({{sse_event("done", "not json")}}),
       assignment_body,
       {{"assignment-stream", {{"streamId", "a"}, {"event", "done"}, {"data", nullptr}}}}},
  };
  for (const auto& c : cases) {
    // Names the failing case by its command and reply, using the first stream piece when there is
    // one.
    SCOPED_TRACE(c.command + " " + c.reply.body +
                 (c.reply.pieces.empty() ? "" : c.reply.pieces[0].data));
    svc_->clear_requests();
    // Several cases share a route, so the reply is set anew before each run.
    svc_->on("POST", c.route, c.reply);
    auto run = home_->run(c.command, c.args);
    // Even a failed stream ends with status 0 and "null"; the failure is reported through the
    // events alone.
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.output, "null");
    EXPECT_EQ(run.events, c.events);
    auto sent = svc_->requests();
    // Exactly one request also means that a cut-off or failed stream is not retried.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
  }
}

TEST_F(StreamInvoke, BadArgumentsSendNothingAndEmitNothing) {
  auto refusal = [](const char* key, const char* cmd) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  const json chat = {{"streamId", "s"}, {"conversationId", "c"}, {"message", "m"}};
  const json writer = {{"streamId", "w"}, {"moduleId", "m"}, {"action", "a"}, {"text", "t"}};
  // Takes the arguments by value, so each case changes its own copy and differs from a valid call
  // in one key.
  auto with = [](json base, const char* key, json v) {
    base[key] = std::move(v);
    return base;
  };
  // The braces make one-element arrays, so {2.5} is the list [2.5]: a single bad element refuses
  // the whole argument. Document ids must be whole numbers, neither fractions nor text.
  const std::vector<RefusedCase> cases = {
      {"chat_send", with(chat, "attachmentDocIds", {2.5}),
       refusal("attachmentDocIds", "chat_send")},
      {"chat_send", with(chat, "attachmentDocIds", {"1"}),
       refusal("attachmentDocIds", "chat_send")},
      {"chat_send", with(chat, "message", nullptr), refusal("message", "chat_send")},
      {"writer_stream", with(writer, "targetWords", 2.5), refusal("targetWords", "writer_stream")},
      {"writer_stream", with(writer, "mentionDocIds", {1}),
       refusal("mentionDocIds", "writer_stream")},
      {"assignment_stream",
       {{"streamId", "a"},
        {"moduleId", "m"},
        {"assignmentDocIds", nullptr},
        {"rubricDocIds", json::array()}},
       refusal("assignmentDocIds", "assignment_stream")},
  };
  for (const auto& c : cases) {
    testing::expect_refused(*home_, *svc_, c);
    // Run a second time to look at the events: a refusal is the command's own error and must not
    // also appear as a stream error.
    EXPECT_TRUE(home_->run(c.name, c.args).events.empty());
  }
}

TEST(StreamErrorText, ReadsTheServiceErrorOnlyFromAWholeApiErrorText) {
  // The result has a "details" key only if the text after "api_error:" parsed as JSON, even when
  // it is not an object, as with [1]. Otherwise the whole text becomes the error. Within a parsed
  // error, a missing message turns into "error" but an empty one stays empty, a code that is not
  // text becomes "", and the negative status -3 becomes 0.
  const std::pair<const char*, const char*> cases[] = {
      {R"(api_error:{"code":"busy","details":{"retry":5},"message":"Try later","status":500})",
       R"({"code":"busy","details":{"retry":5},"error":"Try later","status":500})"},
      {R"(api_error:{"status":-3})", R"({"code":"","details":null,"error":"error","status":0})"},
      {R"(api_error:{"message":"","code":7,"status":401})",
       R"({"code":"","details":null,"error":"","status":401})"},
      {"api_error:[1]", R"({"code":"","details":null,"error":"error","status":0})"},
      {"api_error:{", R"({"code":"","error":"api_error:{","status":0})"},
      {"api_error:", R"({"code":"","error":"api_error:","status":0})"},
      {"[network] No internet", R"({"code":"","error":"[network] No internet","status":0})"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(stream_error_text(text).dump(), want) << text;
}

}  // namespace
}  // namespace orvanta::chat
