// Review views: a module's queue of generated cards, the mixed deck (online, or from the stored
// sets with their local schedules), and the planner's due cards (online with this device's
// pending grades laid over, or from local progress).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/api/request_helpers.h"
#include "app/api/run_api_blocking.h"
#include "app/core/command_result.h"
#include "app/core/paths.h"
#include "app/core/strict_args.h"
#include "app/db/kv.h"
#include "app/db/review_queries.h"
#include "app/library/card_push.h"
#include "app/study/review.h"
#include "app/study/study_commands.h"

namespace orvanta::study {
namespace {

std::string enc(std::string_view id) { return percent_encode_component(id); }

// ---- the review queue ----

CommandResult module_card_reviews(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return answer(api_get_blocking("/modules/" + enc(module) + "/card-reviews"));
}

CommandResult module_card_review_action(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(card, args.required<std::string>("cardId"));
  OV_ARG(action, args.required<std::string>("action"));
  OV_ARG(front, args.optional<std::string>("front"));
  OV_ARG(back, args.optional<std::string>("back"));
  std::string path = "/modules/" + enc(module) + "/card-reviews";
  Json body = {{"action", action}, {"cardId", card}};
  if (action == "edit") {
    std::string f = front ? trim_unicode_whitespace(*front) : std::string();
    if (f.empty()) return CommandResult::error("edit needs a front");
    std::string b = back ? trim_unicode_whitespace(*back) : std::string();
    if (b.empty()) return CommandResult::error("edit needs a back");
    body["front"] = f;
    body["back"] = b;
  } else if (action != "keep" && action != "retire") {
    return CommandResult::error("unknown card review action: " + action);
  }
  return answer(api_post_body_blocking(std::move(path), std::move(body)));
}

// ---- mixed decks ----

CommandResult flashcards_review_mixed(const CommandArgs& args) {
  OV_ARG(limit, optional_u32(args, "limit"));
  std::int64_t effective = limit.value_or(40);
  effective = std::clamp<std::int64_t>(effective, 1, 200);
  return run_api_blocking(args.task(), HttpMethod::Get,
                          "/flashcards/review/mixed?limit=" + std::to_string(effective),
                          std::nullopt);
}

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

CommandResult flashcards_review_mixed_ids(const CommandArgs& args) {
  OV_ARG(ids, args.required<std::vector<std::string>>("ids"));
  std::vector<std::string> kept = kept_review_ids(ids);
  if (kept.empty()) {
    return CommandResult::value(Json{{"cards", Json::array()}, {"modules", 0}, {"offline", false}});
  }
  std::string joined;
  for (const auto& id : kept) {
    if (!joined.empty()) joined += ',';
    joined += enc(id);
  }
  auto got = api_call_typed(HttpMethod::Get, "/flashcards/review/mixed?ids=" + joined, std::nullopt,
                            /*with_token=*/true);
  if (got) {
    Json out = got->is_object() ? std::move(*got) : Json::object();
    if (!out.contains("cards") || out["cards"].is_null()) out["cards"] = Json::array();
    out["offline"] = false;
    return CommandResult::value(std::move(out));
  }
  // The deck offline is built from the same ids the service was asked for.
  auto deck = offline_mixed_deck(kept, now_ms());
  if (!deck) return CommandResult::error(got.take_error());
  return CommandResult::value(std::move(*deck));
}

// ---- the planner's due cards ----

void overlay_pending(Json& cards, const std::vector<FlashcardProgressRow>& pending,
                     const std::unordered_set<std::string>& topic_modules, std::int64_t until) {
  std::unordered_map<std::string, Json> local;
  for (const auto& row : pending) {
    if (auto card = due_card_from_row(row)) local[row.card_id] = std::move(*card);
  }
  std::unordered_set<std::string> seen;
  Json kept = Json::array();
  for (auto& element : cards) {
    if (overlay_pending_card(element, local, seen, until)) kept.push_back(std::move(element));
  }
  for (const auto& [id, card] : local) {
    if (seen.count(id)) continue;
    if (whole_number(card["dueAt"]) >= until) continue;
    if (!topic_modules.count(card["moduleId"].get<std::string>())) continue;
    kept.push_back(card);
  }
  if (kept.size() >= 2) {
    std::stable_sort(kept.begin(), kept.end(), &due_card_order);
  }
  cards = std::move(kept);
}

Json online_due_answer(Json got, std::int64_t until) {
  Json out = got.is_object() ? std::move(got) : Json::object();
  for (const char* key : {"cards", "topics"}) {
    if (!out.contains(key) || out[key].is_null()) out[key] = Json::array();
  }
  (void)kv_put(std::string(kPlannerTopicsKey), out["topics"].dump());
  std::unordered_set<std::string> topic_modules;
  if (out["topics"].is_array()) {
    for (const auto& t : out["topics"]) {
      if (t.is_object() && t.contains("moduleId") && t["moduleId"].is_string()) {
        topic_modules.insert(t["moduleId"].get<std::string>());
      }
    }
  }
  auto pending = flashcard_progress_rows(/*pending_only=*/true);
  if (out["cards"].is_array() && pending && !pending->empty()) {
    overlay_pending(out["cards"], *pending, topic_modules, until);
  }
  out["offline"] = false;
  return out;
}

CommandResult planner_review_due(const CommandArgs& args) {
  OV_ARG(today, args.required<std::string>("today"));
  OV_ARG(days, optional_u32(args, "days"));
  OV_ARG(until, args.required<std::int64_t>("untilMs"));
  std::int64_t d = std::clamp<std::int64_t>(days.value_or(14), 1, 31);
  std::string path = "/planner/review/due?today=" + enc(today) + "&days=" + std::to_string(d);
  auto got = api_call_json(HttpMethod::Get, path, std::nullopt, /*with_token=*/true);
  if (got) return CommandResult::value(online_due_answer(std::move(*got), until));
  auto offline = offline_due_answer(until, kPlannerOfflineCap);
  if (!offline) return CommandResult::error(got.take_error());
  return CommandResult::value(std::move(*offline));
}

}  // namespace

void bind_review_commands(CommandBinder& b) {
  b.bind("module_card_reviews", &module_card_reviews);
  b.bind("module_card_review_action", &module_card_review_action);
  b.bind("flashcards_review_mixed", &flashcards_review_mixed);
  b.bind("flashcards_review_mixed_ids", &flashcards_review_mixed_ids);
  b.bind("planner_review_due", &planner_review_due);
}

}  // namespace orvanta::study
