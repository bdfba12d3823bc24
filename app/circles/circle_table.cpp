// The circles commands, one row each, in the order of their families: circle records, invites
// and membership, the library, sessions, session items and answers, messages, moderation,
// follow-ups, goals and practice.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app/circles/circle_frame.h"
#include "app/core/paths.h"

namespace orvanta::circles {
namespace {

using enum ArgKind;
// Short names keep a table row to a line or two; `Pa` has two letters because `P` is taken by
// Post.
constexpr auto G = HttpMethod::Get;
constexpr auto P = HttpMethod::Post;
constexpr auto Pa = HttpMethod::Patch;
constexpr auto D = HttpMethod::Delete;

// ---- arguments, in reading order ----
constexpr ArgSpec kNone[] = {{"", Text}};  // only its empty span is used
constexpr ArgSpec kCircle[] = {{"circleId", Text}};
// `timezone` is required but may be empty, in which case the body rule puts "UTC" in its place.
constexpr ArgSpec kCreate[] = {
    {"clientId", Text},    {"name", Text},         {"courseLabel", Text}, {"courseCode", OptText},
    {"courseId", OptText}, {"targetSize", OptInt}, {"timezone", Text}};
// `Value` accepts any JSON, so the shape of the patch is not tested on reading; the row's filter
// sorts it out.
constexpr ArgSpec kUpdate[] = {{"circleId", Text}, {"patch", Value}};
constexpr ArgSpec kInvite[] = {{"circleId", Text}, {"maxUses", OptInt}, {"ttlDays", OptInt}};
constexpr ArgSpec kCode[] = {{"code", Text}};
constexpr ArgSpec kJoin[] = {{"code", Text}, {"courseId", OptText}};
constexpr ArgSpec kUpdateMe[] = {
    {"circleId", Text}, {"courseId", OptText}, {"displayName", OptText}};
constexpr ArgSpec kMember[] = {{"circleId", Text}, {"memberId", Text}};
constexpr ArgSpec kLibraryAdd[] = {
    {"circleId", Text}, {"clientId", Text}, {"kind", Text}, {"refId", Text}};
constexpr ArgSpec kLibraryItem[] = {{"circleId", Text}, {"itemId", Text}};
constexpr ArgSpec kLibrarySave[] = {{"circleId", Text}, {"itemId", Text}, {"moduleId", OptText}};
constexpr ArgSpec kSessionStart[] = {{"circleId", Text}, {"kind", Text}};
constexpr ArgSpec kSession[] = {{"circleId", Text}, {"sessionId", Text}};
constexpr ArgSpec kItem[] = {{"circleId", Text}, {"sessionId", Text}, {"questionId", Text}};
// The last three are optional because the action decides which of them count; `item_step_body`
// makes that choice.
constexpr ArgSpec kItemStep[] = {{"circleId", Text}, {"sessionId", Text},   {"questionId", Text},
                                 {"action", Text},   {"clientId", OptText}, {"body", OptText},
                                 {"reply", OptText}};
constexpr ArgSpec kAnswer[] = {{"circleId", Text},       {"sessionId", Text},
                               {"clientId", Text},       {"questionId", Text},
                               {"phase", Text},          {"choiceIndex", OptInt},
                               {"typedAnswer", OptText}, {"confidence", OptInt},
                               {"latencyMs", OptInt},    {"answeredAt", Text}};
// An absent `limit` is not an error: the query rule supplies the fallback.
constexpr ArgSpec kMessages[] = {{"circleId", Text}, {"limit", OptInt}, {"before", OptText}};
constexpr ArgSpec kMessageSend[] = {{"circleId", Text}, {"body", Text}, {"clientId", Text}};
constexpr ArgSpec kReport[] = {
    {"circleId", Text}, {"targetKind", Text}, {"targetId", Text}, {"reason", Text}};
constexpr ArgSpec kHide[] = {{"circleId", Text}, {"targetKind", Text}, {"targetId", Text}};
// Required, so a missing `dueOnly` fails on reading and never reaches the query rule that would
// make it 0.
constexpr ArgSpec kFollowups[] = {{"dueOnly", Bool}};
constexpr ArgSpec kFollowupAnswer[] = {
    {"followupId", Text}, {"clientId", Text}, {"choiceIndex", OptInt}, {"typedAnswer", OptText}};
constexpr ArgSpec kGoals[] = {{"circleId", Text}, {"weeks", OptInt}};
constexpr ArgSpec kPracticeStart[] = {{"courseId", Text}, {"moduleIds", OptTextList}};

// ---- closed sets ----
constexpr std::string_view kLibraryKinds[] = {"document", "quiz_set", "flashcard_set"};
constexpr std::string_view kSessionKinds[] = {"manual", "exam_review"};
// Each name is also the last segment of the request path. A name added here gets an empty object
// as its body unless `item_step_body` handles it.
constexpr std::string_view kItemSteps[] = {"whycheck",  "rationale",       "prompt-reply",
                                           "hint-seen", "rationales-read", "seen-explanation"};
constexpr std::string_view kPhases[] = {"pre", "revote", "transfer"};
constexpr std::string_view kReportTargets[] = {"member", "message", "rationale"};
// Narrower than the report targets: a member can be reported but not hidden.
constexpr std::string_view kHideTargets[] = {"message", "rationale"};
// The error texts end in a colon and a space because the refused value is appended directly, as in
// "unknown library kind: video".
constexpr ClosedSet kLibraryKind{"kind", kLibraryKinds, "unknown library kind: "};
constexpr ClosedSet kSessionKind{"kind", kSessionKinds, "unknown session kind: "};
constexpr ClosedSet kItemStepAction{"action", kItemSteps, "unknown item step: "};
constexpr ClosedSet kAnswerPhase{"phase", kPhases, "unknown answer phase: "};
constexpr ClosedSet kReportTarget{"targetKind", kReportTargets, "unknown report target: "};
constexpr ClosedSet kHideTarget{"targetKind", kHideTargets, "unknown hide target: "};

// ---- bodies ----
using enum Put;
// Example: name " Bio ", an empty `courseCode` and an empty `timezone` send "Bio", no `courseCode`
// member and "UTC". An absent `targetSize` is left out, with no default filled in here.
constexpr MemberSpec kCreateBody[] = {
    {"clientId", "clientId", Same},        {"name", "name", Trim},
    {"courseLabel", "courseLabel", Same},  {"courseCode", "courseCode", NonEmpty},
    {"courseId", "courseId", NonEmpty},    {"targetSize", "targetSize", Same},
    {"timezone", "timezone", UtcWhenEmpty}};
// The only keys a patch may carry: {"name":"A","id":7} is sent as {"name":"A"}. The values pass as
// received, so a name is not trimmed here as it is on creation, and a null stays null.
constexpr std::string_view kPatchKeys[] = {"name",          "experimentOn",  "timezone",
                                           "weeklyOpenDow", "weeklyOpenMin", "sponsorMemberId"};
// With neither argument given the body is still sent, as {}.
constexpr MemberSpec kInviteBody[] = {{"maxUses", "maxUses", Same}, {"ttlDays", "ttlDays", Same}};
// An empty `courseId` is left out here, whereas `kUpdateMeBody` sends it as "".
constexpr MemberSpec kJoinBody[] = {{"code", "code", Same}, {"courseId", "courseId", NonEmpty}};
// Absent and empty differ for both members: an absent one is left out, while an empty one is sent
// as "". A blank `displayName` is trimmed to "" and sent as well.
constexpr MemberSpec kUpdateMeBody[] = {{"courseId", "courseId", Same},
                                        {"displayName", "displayName", Trim}};
constexpr MemberSpec kLibraryAddBody[] = {
    {"clientId", "clientId", Same}, {"kind", "kind", Same}, {"refId", "refId", Same}};
// Without a module the body is {}, since an empty id counts as absent.
constexpr MemberSpec kLibrarySaveBody[] = {{"moduleId", "moduleId", NonEmpty}};
constexpr MemberSpec kSessionStartBody[] = {{"kind", "kind", Same}};
// The question id travels in the body because the path ends at the session's answers.
// `choiceIndex` and `typedAnswer` are independent: either, both or neither may be sent, and no
// rule here demands one. `answeredAt` is passed on as text, without being parsed.
constexpr MemberSpec kAnswerBody[] = {{"clientId", "clientId", Same},
                                      {"questionId", "questionId", Same},
                                      {"phase", "phase", Same},
                                      {"choiceIndex", "choiceIndex", Same},
                                      {"typedAnswer", "typedAnswer", Same},
                                      {"confidence", "confidence", Same},
                                      {"latencyMs", "latencyMs", Same},
                                      {"answeredAt", "answeredAt", Same}};
// The same two members as the streamed chat's body, trimmed the same way; a blank text goes out as
// "".
constexpr MemberSpec kMessageBody[] = {{"clientId", "clientId", Same}, {"body", "body", Trim}};
constexpr MemberSpec kReportBody[] = {
    {"targetKind", "targetKind", Same}, {"targetId", "targetId", Same}, {"reason", "reason", Trim}};
constexpr MemberSpec kHideBody[] = {{"targetKind", "targetKind", Same},
                                    {"targetId", "targetId", Same}};
// `followupId` is not repeated here, since it already stands in the path.
constexpr MemberSpec kFollowupAnswerBody[] = {{"clientId", "clientId", Same},
                                              {"choiceIndex", "choiceIndex", Same},
                                              {"typedAnswer", "typedAnswer", Same}};
// A missing list and an empty list both leave `moduleIds` out, so the service sees no difference
// between them.
constexpr MemberSpec kPracticeStartBody[] = {{"courseId", "courseId", Same},
                                             {"moduleIds", "moduleIds", NonEmpty}};

// ---- queries ----
constexpr QuerySpec kMessagesQuery[] = {{"limit", "limit", QueryRule::Clamp, 1, 200, 50},
                                        {"before", "before", QueryRule::NonEmpty}};
// The query name differs from the argument: `dueOnly` true gives "?due=1", and false gives
// "?due=0" rather than no query.
constexpr QuerySpec kFollowupsQuery[] = {{"due", "dueOnly", QueryRule::Flag}};
// 60 becomes 52, 0 becomes 1 and a missing value becomes 8.
constexpr QuerySpec kGoalsQuery[] = {{"weeks", "weeks", QueryRule::Clamp, 1, 52, 8}};

// Only for keys declared as text, since any other stored type would throw here; an absent optional
// text reads as "".
std::string text_arg(const ArgValues& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second.get<std::string>();
}

// The body of an item step follows its action: the two written steps need a non-blank text.
Result<Json> item_step_body(const ArgValues& v) {
  const std::string action = text_arg(v, "action");
  // The runner has already tested the action against `kItemSteps`, so the final return serves just
  // "hint-seen", "rationales-read" and "seen-explanation".
  if (action == "whycheck" || action == "rationale") {
    // Trimming before the test makes a text of only spaces or line breaks count as empty.
    std::string body = trim_unicode_whitespace(text_arg(v, "body"));
    if (body.empty()) return Err("empty body");
    // A missing `clientId` is sent as "", unlike the `Same` members of other rows, which are left
    // out when absent.
    return Json{{"clientId", text_arg(v, "clientId")}, {"body", std::move(body)}};
  }
  // A blank or missing reply is not refused; it is sent as {"reply":""}.
  if (action == "prompt-reply")
    return Json{{"reply", trim_unicode_whitespace(text_arg(v, "reply"))}};
  // These steps carry no data, but the request still has a JSON body, {}.
  return Json::object();
}

// C++ has no arrays of length zero, so `kNone` holds one placeholder entry and the length 0 keeps
// it from being read as an argument.
constexpr std::span<const ArgSpec> no_args() { return std::span<const ArgSpec>(kNone, 0); }

// Starts a row with no query and no body; the helpers below or a lambda in the table add what else
// it needs.
constexpr CircleCommand row(std::string_view name, std::span<const ArgSpec> args,
                            const ClosedSet* check, HttpMethod method, std::string_view path,
                            Answer answer = Answer::Value) {
  // The values follow the field order of `CircleCommand`, so a field inserted there must be
  // inserted here too. `with_token` is not listed and keeps its default, true.
  return CircleCommand{name,           args, check, method, path,    {},
                       BodyKind::None, {},   {},    {},     nullptr, answer};
}
// Takes the row by value and returns the changed copy, so calls can nest. The body kind is set
// together with the list because the runner reads `members` only under `BodyKind::Members`.
constexpr CircleCommand with_members(CircleCommand c, std::span<const MemberSpec> members) {
  c.body = BodyKind::Members;
  c.members = members;
  return c;
}
// Independent of the body: the query is added whatever the body kind is.
constexpr CircleCommand with_query(CircleCommand c, std::span<const QuerySpec> query) {
  c.query = query;
  return c;
}

// The array takes its length from the rows, so adding one needs no count. Rows hold views of the
// constants above and pointers to the closed sets, all of which live as long as the program.
// Lookup takes the first row with a given name, so names must differ. A lambda builds a row where
// it needs a field that no helper sets.
const std::array kCommands = {
    // circle records
    row("circles_list", no_args(), nullptr, G, "/circles"),
    with_members(row("circles_create", kCreate, nullptr, P, "/circles"), kCreateBody),
    row("circles_get", kCircle, nullptr, G, "/circles/{circleId}"),
    [] {
      auto c = row("circles_update", kUpdate, nullptr, Pa, "/circles/{circleId}");
      // The three fields work together: the kind selects the filter, `filter_arg` names the
      // argument to read and `allowed` lists the keys that survive.
      c.body = BodyKind::Filter;
      c.filter_arg = "patch";
      c.allowed = kPatchKeys;
      return c;
    }(),
    row("circles_delete", kCircle, nullptr, D, "/circles/{circleId}", Answer::Null),
    // invites and membership
    with_members(row("circles_create_invite", kInvite, nullptr, P, "/circles/{circleId}/invites"),
                 kInviteBody),
    [] {
      // The preview is the same signed in or out, and never renews or ends the session.
      auto c = row("circles_invite_preview", kCode, nullptr, G, "/circles/invites/{code}");
      // Sends the runner to `run_api_blocking_without_token`; this is the only row that does so.
      c.with_token = false;
      return c;
    }(),
    with_members(row("circles_join", kJoin, nullptr, P, "/circles/join"), kJoinBody),
    with_members(row("circles_update_me", kUpdateMe, nullptr, Pa, "/circles/{circleId}/me"),
                 kUpdateMeBody),
    row("circles_leave", kCircle, nullptr, P, "/circles/{circleId}/leave", Answer::Null),
    row("circles_remove_member", kMember, nullptr, D, "/circles/{circleId}/members/{memberId}",
        Answer::Null),
    // library
    with_members(
        row("circles_library_add", kLibraryAdd, &kLibraryKind, P, "/circles/{circleId}/library"),
        kLibraryAddBody),
    row("circles_library_remove", kLibraryItem, nullptr, D, "/circles/{circleId}/library/{itemId}",
        Answer::Null),
    row("circles_library_open", kLibraryItem, nullptr, G,
        "/circles/{circleId}/library/{itemId}/open"),
    with_members(row("circles_library_save", kLibrarySave, nullptr, P,
                     "/circles/{circleId}/library/{itemId}/save"),
                 kLibrarySaveBody),
    // sessions
    with_members(row("circles_session_start", kSessionStart, &kSessionKind, P,
                     "/circles/{circleId}/sessions"),
                 kSessionStartBody),
    row("circles_sessions", kCircle, nullptr, G, "/circles/{circleId}/sessions"),
    row("circles_session_get", kSession, nullptr, G, "/circles/{circleId}/sessions/{sessionId}"),
    row("circles_lock", kSession, nullptr, P, "/circles/{circleId}/sessions/{sessionId}/lock"),
    row("circles_nudge", kSession, nullptr, P, "/circles/{circleId}/sessions/{sessionId}/nudge",
        Answer::Null),
    row("circles_map", kSession, nullptr, G, "/circles/{circleId}/sessions/{sessionId}/map"),
    row("circles_summary", kSession, nullptr, G,
        "/circles/{circleId}/sessions/{sessionId}/summary"),
    // session items and answers
    row("circles_item", kItem, nullptr, G,
        "/circles/{circleId}/sessions/{sessionId}/items/{questionId}"),
    [] {
      // The action is one of the six names by then, none of which needs encoding.
      auto c = row("circles_item_step", kItemStep, &kItemStepAction, P,
                   "/circles/{circleId}/sessions/{sessionId}/items/{questionId}/{action!}");
      // A fixed member list cannot serve here because the members depend on the action.
      c.body = BodyKind::Custom;
      // The runner calls this pointer without testing it, so a `Custom` row must set it.
      c.custom = &item_step_body;
      return c;
    }(),
    with_members(row("circles_answer", kAnswer, &kAnswerPhase, P,
                     "/circles/{circleId}/sessions/{sessionId}/answers"),
                 kAnswerBody),
    // messages
    with_query(row("circles_messages", kMessages, nullptr, G, "/circles/{circleId}/messages"),
               kMessagesQuery),
    with_members(
        row("circles_message_send", kMessageSend, nullptr, P, "/circles/{circleId}/messages"),
        kMessageBody),
    // moderation, follow-ups, goals and practice
    with_members(row("circles_report", kReport, &kReportTarget, P, "/circles/{circleId}/reports",
                     Answer::Null),
                 kReportBody),
    with_members(
        row("circles_hide", kHide, &kHideTarget, P, "/circles/{circleId}/hide", Answer::Null),
        kHideBody),
    with_query(row("circles_followups", kFollowups, nullptr, G, "/circles/followups"),
               kFollowupsQuery),
    with_members(row("circles_followup_answer", kFollowupAnswer, nullptr, P,
                     "/circles/followups/{followupId}/answer"),
                 kFollowupAnswerBody),
    with_query(row("circles_goals", kGoals, nullptr, G, "/circles/{circleId}/goals"), kGoalsQuery),
    with_members(row("circles_practice_start", kPracticeStart, nullptr, P, "/circles/practice"),
                 kPracticeStartBody),
    row("circles_practice_list", no_args(), nullptr, G, "/circles/practice"),
};

}  // namespace

// A view of the static table, not a copy, so it may be kept.
std::span<const CircleCommand> circle_commands() { return kCommands; }

// A linear search for the exact name, null when there is none. "circles_chat_stream" has no row,
// so it gives null as well. The pointer refers to the table itself and stays valid.
const CircleCommand* find_circle_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [&](const CircleCommand& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace orvanta::circles
