/*
 * Builds study answers from the local database when the service cannot give them: a mixed deck for
 * a list of card ids, and the list of cards due before a given time with the topics of their
 * modules. Both judge a card by its stored scheduler state first and by the plain due time of its
 * row otherwise. Numbers from stored JSON pass through whole_number, which clamps where a cast
 * would overflow. Two further helpers overlay local grades on a list of cards and order such a
 * list by the rule the offline answer uses.
 */
#include "app/study/review.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "app/core/decimal.h"
#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/library/card_push.h"

namespace orvanta::study {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Gives null for a missing key and for a value that is not an object, so callers can read stored
// JSON of any shape without checking first. The result is a copy.
Json member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? Json(nullptr) : *it;
}

double real_member(const Json& o, const char* key) {
  Json v = member(o, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

std::int64_t clamp_truncate(double d) {
  d = std::trunc(d);
  // NaN passes both range checks below, and casting it to an integer is undefined.
  if (std::isnan(d)) return 0;
  // The constant is 2^63, one more than kMax, which a double cannot hold exactly. Anything from
  // there up is clamped before the cast; 2.9 simply becomes 2 and -2.9 becomes -2.
  if (d >= 9.2233720368547758e18) return kMax;
  if (d <= -9.2233720368547758e18) return kMin;
  return static_cast<std::int64_t>(d);
}

// JSON has no NaN or infinity, so such values are turned into null here.
Json finite_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// The schedule must be null or an object with an "fsrs" key, since a const lookup of a missing key
// is undefined.
bool is_due(const Json& schedule, std::int64_t now) {
  // A card with no stored row has never been graded and counts as due.
  if (schedule.is_null()) return true;
  const Json& fsrs = schedule["fsrs"];
  std::int64_t due_at = whole_number(member(schedule, "dueAt"));
  if (fsrs.is_object()) {
    Json due = member(fsrs, "due");
    std::int64_t when = due.is_number() ? whole_number(due) : due_at;
    return when <= now;
  }
  // A row of zeros holds no real schedule and is not due, though 0 lies before now. With dueAt 0
  // and repetitions 2 the card is due.
  return due_at <= now && (due_at > 0 || whole_number(member(schedule, "repetitions")) > 0 ||
                           whole_number(member(schedule, "intervalDays")) > 0);
}

struct SetEntry {
  std::string module_id;
  Json content;
};

}  // namespace

std::vector<std::string> kept_review_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    // The cap counts the ids kept, so blank ones do not use it up. Order and duplicates stay as
    // given.
    if (kept.size() == kMixedIdsCap) break;
    std::string t = trim_unicode_whitespace(id);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return kept;
}

std::int64_t whole_number(const Json& v) {
  // Must come before the integer test, which is also true for unsigned numbers: a value above kMax
  // would otherwise turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return clamp_truncate(v.get<double>());
  return 0;
}

std::optional<Json> offline_mixed_deck(const std::vector<std::string>& ids, std::int64_t now) {
  // Each set is read and parsed once. A set that is absent or unreadable is remembered as an empty
  // entry, so its other cards do not ask the database again.
  std::map<std::string, std::optional<SetEntry>> sets;
  Json cards = Json::array();
  std::unordered_set<std::string> modules;
  size_t examined = 0;
  for (const auto& id : ids) {
    // Here the cap counts every id looked at, including those skipped as malformed.
    if (examined++ == kMixedIdsCap) break;
    // An id is the set's id, a colon and the card's position. The last colon splits it, so "a:b:3"
    // is card 3 of set "a:b"; "a:", ":3" and "a" are skipped.
    size_t colon = id.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == id.size()) continue;
    auto position = parse_decimal_u64(std::string_view(id).substr(colon + 1));
    if (!position) continue;
    const std::string set_id = id.substr(0, colon);
    auto found = sets.find(set_id);
    if (found == sets.end()) {
      std::optional<SetEntry> entry;
      auto stored = db_stored_flashcard_set(set_id);
      if (stored && *stored && (*stored)->content) {
        Json content = Json::parse(*(*stored)->content, nullptr, false);
        if (!content.is_discarded()) entry = SetEntry{(*stored)->module_id, std::move(content)};
      }
      found = sets.emplace(set_id, std::move(entry)).first;
    }
    if (!found->second) continue;
    const SetEntry& set = *found->second;

    Json schedule = nullptr;
    // A failed read and a missing row both leave the schedule null, which is_due takes as due.
    if (auto row = db_card_schedule(id); row && *row) {
      const CardScheduleRow& r = **row;
      schedule = {{"dueAt", r.due_at},
                  {"easeFactor", finite_or_null(r.ease_factor)},
                  {"fsrs", library::parse_json_text(r.fsrs)},
                  {"intervalDays", r.interval_days},
                  {"repetitions", r.repetitions}};
    }
    std::optional<std::string> meta_name;
    if (auto n = db_set_meta_name(set_id); n && *n) meta_name = **n;
    std::string module_name;
    if (auto t = db_module_title(set.module_id); t && *t) module_name = **t;

    const Json* list = nullptr;
    if (set.content.is_object()) {
      auto it = set.content.find("cards");
      if (it != set.content.end()) list = &*it;
    }
    // The position comes from the id and the list from stored text, so either may be out of step
    // with the other; such a card is left out and the rest of the deck stands.
    if (!list || !list->is_array() || *position >= list->size() ||
        !(*list)[*position].is_object()) {
      continue;
    }

    std::string set_name;
    // The name from the set's metadata wins; an empty one counts as missing and gives way to the
    // name inside the content, then to an empty string.
    if (meta_name && !meta_name->empty()) {
      set_name = *meta_name;
    } else if (Json n = member(set.content, "name"); n.is_string()) {
      set_name = n.get<std::string>();
    }
    // Worked out before the entry is built, because the schedule is moved into it.
    const bool due = is_due(schedule, now);
    cards.push_back({{"card", (*list)[*position]},
                     {"cardId", id},
                     {"due", due},
                     {"index", *position},
                     {"moduleId", set.module_id},
                     {"moduleName", module_name},
                     {"schedule", std::move(schedule)},
                     {"setId", set_id},
                     {"setName", set_name}});
    modules.insert(set.module_id);
  }
  if (cards.empty()) return std::nullopt;
  return Json{{"cards", std::move(cards)}, {"modules", modules.size()}, {"offline", true}};
}

// The time a card is due, or nothing for a row without scheduler state whose interval, due time
// and repetitions are all zero or less. An interval of 3 with due time 0 gives 0, which counts as
// long due.
std::optional<std::int64_t> due_at_of_row(const FlashcardProgressRow& row) {
  if (row.fsrs) {
    Json due = member(*row.fsrs, "due");
    return due.is_number() ? whole_number(due) : row.due_at;
  }
  if (row.interval_days <= 0 && row.due_at <= 0 && row.repetitions <= 0) return std::nullopt;
  return row.due_at;
}

std::optional<Json> due_card_from_row(const FlashcardProgressRow& row) {
  auto due_at = due_at_of_row(row);
  if (!due_at) return std::nullopt;
  const Json state = row.fsrs ? *row.fsrs : Json(nullptr);
  return Json{{"cardId", row.card_id},
              {"difficulty", finite_or_null(real_member(state, "difficulty"))},
              {"dueAt", *due_at},
              {"lapses", clamp_truncate(real_member(state, "lapses"))},
              {"moduleId", row.module_id},
              {"setId", row.set_id},
              {"stability", finite_or_null(real_member(state, "stability"))}};
}

bool due_card_order(const Json& a, const Json& b) {
  std::int64_t da = whole_number(member(a, "dueAt"));
  std::int64_t db = whole_number(member(b, "dueAt"));
  if (da != db) return da < db;
  Json ia = member(a, "cardId");
  Json ib = member(b, "cardId");
  const std::string sa = ia.is_string() ? ia.get<std::string>() : std::string();
  const std::string sb = ib.is_string() ? ib.get<std::string>() : std::string();
  return sa < sb;  // std::string compares by char_traits<char>, i.e. as unsigned bytes
}

// Replaces the element by the local card with the same id and tells whether it still belongs in
// the list. With until 1000, a local card due at 1000 or 1500 gives false. An element without a
// local card stays, its date unchecked; its id goes into seen all the same.
bool overlay_pending_card(Json& element, const std::unordered_map<std::string, Json>& local,
                          std::unordered_set<std::string>& seen, std::int64_t until) {
  Json id = member(element, "cardId");
  const std::string key = id.is_string() ? id.get<std::string>() : std::string();
  seen.insert(key);
  auto it = local.find(key);
  if (it == local.end()) return true;
  element = it->second;
  return whole_number(member(element, "dueAt")) < until;
}

Result<Json> offline_due_answer(std::int64_t until, size_t cap) {
  OV_DB_ASSIGN(rows, flashcard_progress_rows(/*pending_only=*/false));
  // Cards are built only for the rows that make the cut; the rest are ordered by their keys.
  struct Due {
    std::int64_t due_at;
    const FlashcardProgressRow* row;
  };
  std::vector<Due> due;
  // The entries point into rows, which must not change until the cards are built.
  for (const auto& row : rows) {
    auto at = due_at_of_row(row);
    if (at && *at < until) due.push_back({*at, &row});
  }
  auto before = [](const Due& a, const Due& b) {
    if (a.due_at != b.due_at) return a.due_at < b.due_at;
    return a.row->card_id < b.row->card_id;
  };
  // Exactly cap cards are not truncated; one more is.
  const bool truncated = due.size() > cap;
  if (truncated) {
    // Card ids are the table's key, so the order is total and a partial sort gives the same
    // first `cap` cards as a stable sort of all of them.
    std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(cap), due.end(),
                      before);
    due.resize(cap);
  } else {
    std::stable_sort(due.begin(), due.end(), before);
  }

  std::unordered_map<std::string, Json> stored;
  if (auto text = kv_get(std::string(kPlannerTopicsKey)); text && *text) {
    Json list = Json::parse(**text, nullptr, false);
    if (list.is_array()) {
      for (auto& t : list) {
        Json mid = member(t, "moduleId");
        // The key is a copy, so it outlives the move of the topic. If a module appears twice, the
        // later topic wins.
        if (mid.is_string()) stored[mid.get<std::string>()] = std::move(t);
      }
    }
  }
  std::unordered_map<std::string, ModuleTopicRow> local;
  for (auto& m : db_module_topic_rows()) local[m.module_id] = std::move(m);

  Json cards = Json::array();
  Json topics = Json::array();
  std::unordered_set<std::string> met;
  for (const auto& d : due) {
    const std::string& module = d.row->module_id;
    // One topic per module, in the order of its first due card. The stored topic is preferred to
    // one built from the local module with zero counts; with neither, the cards are listed without
    // a topic.
    if (met.insert(module).second) {
      if (auto s = stored.find(module); s != stored.end()) {
        topics.push_back(s->second);
      } else if (auto l = local.find(module); l != local.end()) {
        topics.push_back({{"correct", 0},
                          {"courseId", l->second.course_id},
                          {"courseTitle", l->second.course_title},
                          {"examDate", nullptr},
                          {"moduleId", l->second.module_id},
                          {"title", l->second.title},
                          {"total", 0}});
      }
    }
    // The optional holds a value here: only rows with a due time entered the list, and that is the
    // one case in which due_card_from_row returns nothing.
    cards.push_back(*due_card_from_row(*d.row));
  }
  return Json{{"cards", std::move(cards)},
              {"offline", true},
              {"topics", std::move(topics)},
              {"truncated", truncated}};
}

}  // namespace orvanta::study
