#pragma once
// The per-module Mistakes deck on the study service: cards are uploaded in batches of 50, and
// a deck that older versions kept in the kv table ("mistakes_deck:{module}") moves there once.
// Blocking: call from a command body or another blocking task.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {
class RecordReader;
}

namespace orvanta::library {

struct MistakeCard {
  std::string front;
  std::string back;
  std::vector<std::string> concepts;
  bool ai_answer = false;
  std::optional<std::int64_t> question_item_id;
};

// One card by the card rules (null as absent, unknown keys skipped, a key twice or a wrong type
// refused); its errors name the record "struct MistakeCard".
bool read_mistake_card(RecordReader& r, MistakeCard& out);
bool read_mistake_cards(RecordReader& r, std::vector<MistakeCard>& out);
// The card as sent: "front" and "back" always, the rest only when they say something.
OrderedJson mistake_card_json(const MistakeCard& card);

// Both texts non-blank after trimming white space.
bool is_usable_card(const MistakeCard& card);
// The trimmed name, or "Mistakes" when nothing is left.
std::string mistakes_deck_name(const std::string& name);

// POSTs the cards to "/modules/{module}/flashcards/mistakes" 50 at a time and answers the sum
// of the "added" counts; the first failed batch ends it with its error text. `accepted` hears
// how many cards the service has taken so far after each batch it accepted.
Result<std::uint32_t> push_mistake_cards(
    const std::string& module_id, const std::string& deck_name,
    const std::vector<MistakeCard>& cards,
    const std::function<void(std::size_t)>& accepted = nullptr);

// Moves a locally kept deck of the module to the service and removes it; reports nothing.
// Cards that break the card rules or are blank are left behind; after every accepted batch the
// row keeps only the cards not yet sent, so a retry never adds a batch twice. One migration of
// a module runs at a time.
void migrate_local_mistakes_deck(const std::string& module_id);

}  // namespace orvanta::library
