/*
 * Reads mistake cards from JSON, writes them back, uploads them in batches and moves a locally
 * stored deck to the service. The readers are driven by field tables: read_record finds the key
 * and calls back with its index. A migration reads the kv row under a lock for its module, filters
 * the cards, and hands them to push_mistake_cards, whose callback shrinks the row after each
 * accepted batch. The row is deleted once everything is sent or when nothing in it can be used.
 */
#include "app/library/mistakes_deck.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/core/paths.h"
#include "app/core/record_reader.h"
#include "app/db/kv.h"

namespace orvanta::library {
namespace {

constexpr std::size_t kBatch = 50;

// The order is part of the contract: the switch in read_mistake_card picks the member by index in
// this table.
constexpr FieldSpec kCardFields[] = {
    {"front"}, {"back"}, {"concepts"}, {"aiAnswer"}, {"questionItemId"}};
constexpr RecordShape kCardShape{"struct MistakeCard", "struct MistakeCard with 5 elements",
                                 kCardFields};
constexpr FieldSpec kDeckFields[] = {{"name"}, {"cards"}};
constexpr RecordShape kDeckShape{"struct LegacyDeck", "struct LegacyDeck with 2 elements",
                                 kDeckFields};

// A null reads as an empty string; the result is false only when the reader refuses the value.
bool text(RecordReader& r, std::string& out) {
  std::optional<std::string> v;
  if (!read_opt_string(r, v)) return false;
  out = v.value_or("");
  return true;
}

// A stored deck read for migration: its name, and each card's own text, so that one bad card
// is left behind without losing the others.
struct StoredDeck {
  std::string name;
  std::vector<std::string> card_texts;
};

bool read_stored_deck(RecordReader& r, StoredDeck& out) {
  return read_record(r, kDeckShape,
                     [&](std::size_t i) {
                       if (i == 0) return text(r, out.name);
                       return read_list(r, /*null_is_empty=*/true, [&] {
                         // The card is taken as raw text without applying the card rules. Only a
                         // value the reader cannot get past fails the whole deck.
                         auto raw = r.skip_value();
                         if (!raw) return false;
                         out.card_texts.emplace_back(*raw);
                         return true;
                       });
                     })
      .has_value();
}

// Writes the shape that read_stored_deck reads, so a partly sent deck can be picked up by the next
// migration.
std::string deck_text(const std::string& name, const std::vector<MistakeCard>& cards) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : cards) list.push_back(mistake_card_json(c));
  OrderedJson deck = OrderedJson::object();
  deck["name"] = name;
  deck["cards"] = std::move(list);
  return deck.dump();
}

// One lock per module id, kept for the life of the process (module ids are few).
std::shared_ptr<std::mutex> module_lock(const std::string& module_id) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  // This mutex guards only the map and is released on return. The caller locks the module's own
  // mutex afterwards, so a slow upload for one module does not hold up another.
  std::lock_guard l(m);
  auto& slot = locks[module_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Anything but a non-negative integer counts as 0: a missing key, "3" as a string, 2.0, or -1. An
// odd reply therefore never turns an accepted batch into an error.
std::uint32_t added_of(const Json& reply) {
  if (!reply.is_object()) return 0;
  auto it = reply.find("added");
  if (it == reply.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

}  // namespace

bool read_mistake_card(RecordReader& r, MistakeCard& out) {
  // Reset first, so that fields absent from the record have their defaults and nothing is left
  // from an earlier card. On failure the fields read so far stay in out.
  out = MistakeCard{};
  return read_record(r, kCardShape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return text(r, out.front);
                         case 1:
                           return text(r, out.back);
                         case 2:
                           out.concepts.clear();
                           return read_list(r, /*null_is_empty=*/true, [&] {
                             auto s = r.read_string();
                             if (!s) return false;
                             out.concepts.push_back(std::move(*s));
                             return true;
                           });
                         case 3: {
                           // A null leaves the default, false.
                           if (r.take_null()) return true;
                           auto b = r.read_bool();
                           if (!b) return false;
                           out.ai_answer = *b;
                           return true;
                         }
                         default:
                           // Index 4, questionItemId, the last entry of the table.
                           return read_opt_i64(r, out.question_item_id);
                       }
                     })
      .has_value();
}

// Unlike the concepts list, null is refused here. One bad card fails the whole list, and out then
// holds the cards before it.
bool read_mistake_cards(RecordReader& r, std::vector<MistakeCard>& out) {
  out.clear();
  return read_list(r, /*null_is_empty=*/false, [&] {
    MistakeCard c;
    if (!read_mistake_card(r, c)) return false;
    out.push_back(std::move(c));
    return true;
  });
}

OrderedJson mistake_card_json(const MistakeCard& card) {
  OrderedJson j = OrderedJson::object();
  j["front"] = card.front;
  j["back"] = card.back;
  // What is left out equals the reader's defaults, so a card written here reads back the same.
  if (!card.concepts.empty()) j["concepts"] = card.concepts;
  if (card.ai_answer) j["aiAnswer"] = true;
  if (card.question_item_id) j["questionItemId"] = *card.question_item_id;
  return j;
}

bool is_usable_card(const MistakeCard& card) {
  return !trim_unicode_whitespace(card.front).empty() &&
         !trim_unicode_whitespace(card.back).empty();
}

std::string mistakes_deck_name(const std::string& name) {
  std::string trimmed = trim_unicode_whitespace(name);
  return trimmed.empty() ? std::string("Mistakes") : trimmed;
}

Result<std::uint32_t> push_mistake_cards(const std::string& module_id, const std::string& deck_name,
                                         const std::vector<MistakeCard>& cards,
                                         const std::function<void(std::size_t)>& accepted) {
  const std::string path =
      "/modules/" + percent_encode_component(module_id) + "/flashcards/mistakes";
  std::uint32_t total = 0;
  // 120 cards go out as 50, 50 and 20, and accepted hears 50, 100 and 120. An empty list sends
  // nothing and answers 0.
  for (std::size_t start = 0; start < cards.size(); start += kBatch) {
    std::size_t end = std::min(cards.size(), start + kBatch);
    OrderedJson batch = OrderedJson::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(mistake_card_json(cards[i]));
    // A free object: keys in ascending order.
    OrderedJson body = OrderedJson::object();
    body["cards"] = std::move(batch);
    body["name"] = deck_name;
    auto reply = api_call_json_text(HttpMethod::Post, path, body.dump(), /*with_token=*/true);
    // Batches already accepted stay on the service, but their count is lost with the error; a
    // caller learns of them only through accepted.
    if (!reply) return Err(reply.take_error());
    total += added_of(*reply);
    if (accepted) accepted(end);
  }
  return total;
}

void migrate_local_mistakes_deck(const std::string& module_id) {
  auto lock = module_lock(module_id);
  // Held through the whole upload. A second caller waits here and then finds the row gone, instead
  // of sending the same cards again.
  std::lock_guard held(*lock);
  const std::string key = "mistakes_deck:" + module_id;
  auto stored = kv_get(key);
  // A failed read and a missing row both end here without touching anything.
  if (!stored || !*stored) return;
  RecordReader reader(**stored);
  StoredDeck deck;
  // A row that does not parse as a deck is removed, since reading it again would give the same
  // result.
  if (!read_stored_deck(reader, deck) || !reader.finish()) {
    (void)db_kv_delete(key);
    return;
  }
  std::vector<MistakeCard> usable;
  // Each card gets its own reader, so a broken one is skipped while the rest go on. Skipped cards
  // are lost once the row is rewritten or deleted.
  for (const auto& t : deck.card_texts) {
    RecordReader cr(t);
    MistakeCard card;
    if (read_mistake_card(cr, card) && cr.finish() && is_usable_card(card))
      usable.push_back(std::move(card));
  }
  if (usable.empty()) {
    (void)db_kv_delete(key);
    return;
  }
  auto pushed =
      push_mistake_cards(module_id, mistakes_deck_name(deck.name), usable, [&](std::size_t sent) {
        // After the last batch there is nothing to keep, and the delete below takes care of the
        // row. With 70 usable cards the row is rewritten with the last 20 after the first batch,
        // so a failure in the second leaves just those for the next call.
        if (sent >= usable.size()) return;
        std::vector<MistakeCard> rest(usable.begin() + sent, usable.end());
        (void)kv_put(key, deck_text(deck.name, rest));
      });
  // On failure the row stays: untouched if the first batch failed, otherwise cut down to the
  // unsent cards.
  if (pushed) (void)db_kv_delete(key);
}

}  // namespace orvanta::library
