// Flashcard sets, quizzes and games of a module as the study service holds them.
#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/core/command_result.h"
#include "app/core/strict_args.h"
#include "app/db/kv.h"
#include "app/db/study_queries.h"
#include "app/library/document_download.h"
#include "app/library/mistakes_deck.h"
#include "app/study/study_commands.h"

namespace orvanta::study {
namespace {

// Applies to the generation requests alone; the other requests here pass no limit of their own.
constexpr int kGenerationLimitSeconds = 600;

// Encodes one id as a single path segment: "s/1" becomes s%2F1, so a slash in an id cannot add a
// segment. Use it on ids only, not on a joined path, whose own slashes would be encoded too.
std::string enc(std::string_view id) { return percent_encode_component(id); }

// ---- generation ----

enum class SetKind { Flashcards, Quiz, Games };

// Builds the body for all three kinds. Games take only the documents and the language; name,
// count, mix and focus are not read for them, so passing these is no error. Each OV_ARG returns on
// a bad argument, so the order of the reads decides which one is reported first.
CommandResult generate_set(const CommandArgs& args, SetKind kind) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  Json body = Json::object();
  if (kind != SetKind::Games) {
    OV_ARG(name, args.required<std::string>("name"));
    body["name"] = std::move(name);
  }
  // The key is required, but an empty list is accepted and sent as [].
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  body["resourceDocumentIds"] = std::move(docs);
  if (kind != SetKind::Games) {
    // Accepts integers from 0 to 4294967295; a negative number, a fraction or 10.0 is refused.
    OV_ARG(count, required_u32(args, "count"));
    body["count"] = count;
    // Only a quiz has a difficulty. One given for flashcards is ignored, not refused.
    if (kind == SetKind::Quiz) {
      OV_ARG(difficulty, args.required<std::string>("difficulty"));
      body["difficulty"] = std::move(difficulty);
    }
    // Null is a value here: the key must be there, and null goes out as null.
    OV_ARG(mix, args.required<Json>("mix"));
    body["mix"] = std::move(mix);
    OV_ARG(focus, args.optional<std::string>("focus"));
    // Absent or null leaves the key out, while empty text is sent as "".
    if (focus) body["focus"] = std::move(*focus);
  }
  OV_ARG(language, args.optional<std::string>("language"));
  if (language) body["language"] = std::move(*language);
  body["source"] = "summaries";
  // These segments bring their own leading slash, unlike those passed to get_set, list_sets and
  // delete_set, which add it themselves.
  const char* segment = kind == SetKind::Flashcards ? "/flashcards"
                        : kind == SetKind::Quiz     ? "/quizzes"
                                                    : "/games";
  return answer(api_call_json_timeout(HttpMethod::Post, "/modules/" + enc(module) + segment, body,
                                      kGenerationLimitSeconds));
}

// ---- retrieval with offline copies ----

// Every good answer is kept; any failure of the request answers the kept copy when there is one.
CommandResult get_set(const CommandArgs& args, const char* segment, const char* cache_kind) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(set, args.required<std::string>("setId"));
  // The result is held until the cache has been looked at, because its error is the answer when no
  // copy exists.
  auto fresh =
      api_call_json(HttpMethod::Get, "/modules/" + enc(module) + "/" + segment + "/" + enc(set),
                    std::nullopt, /*with_token=*/true);
  if (fresh) {
    // Storing comes first: the next line moves the value out of fresh.
    library::artifact_cache_store(cache_kind, set, module, *fresh);
    return CommandResult::value(std::move(*fresh));
  }
  // The module is not part of the lookup, so a set is found whichever module id the caller gives.
  auto stored = artifact_cache_get(cache_kind, set);
  // A failed read of the cache reports its own error in place of the request's. Only a read that
  // works and finds no row brings back the error of the request.
  if (!stored) return CommandResult::error(stored.take_error());
  if (!*stored) return CommandResult::error(fresh.take_error());
  // A stored set may run to tens of megabytes: it is checked, and answered as it was kept.
  auto text = checked_json_text(std::move((*stored)->content));
  if (!text) return CommandResult::error(text.take_error());
  return CommandResult::json_text(std::move(*text));
}

// ---- listing ----

CommandResult list_module_flashcards(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  // A deck older versions kept locally goes up first, so its cards are in the listing.
  library::migrate_local_mistakes_deck(module);
  // Sent whether or not the deck above went up; a failed move does not stop the listing.
  auto listing = api_call_json(HttpMethod::Get, "/modules/" + enc(module) + "/flashcards",
                               std::nullopt, /*with_token=*/true);
  if (!listing) return CommandResult::error(listing.take_error());
  // Anything that is not an object with a "sets" array is answered as it came.
  if (listing->is_object()) {
    auto sets = listing->find("sets");
    if (sets != listing->end() && sets->is_array()) {
      for (auto& set : *sets) {
        if (!set.is_object()) continue;
        auto id = set.find("id");
        // Progress is looked up by a text id, so an entry such as {"id":7} stays as it is and gets
        // no count.
        if (id == set.end() || !id->is_string()) continue;
        auto count = db_count_mastered_cards(id->get<std::string>());
        // Replaces any count from the service, or adds the key. If the local count cannot be read,
        // the set shows 0 and the listing still succeeds.
        set["mastered"] = count ? *count : 0;
      }
    }
  }
  return CommandResult::value(std::move(*listing));
}

// Passes the service's listing through; unlike flashcards, quizzes and games get no local counts.
CommandResult list_sets(const CommandArgs& args, const char* segment) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return answer(api_get_blocking("/modules/" + enc(module) + "/" + segment));
}

// ---- rename, delete, card feedback ----

CommandResult rename_flashcard_set(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(set, args.required<std::string>("setId"));
  OV_ARG(name, args.required<std::string>("name"));
  // The name goes out untrimmed, even when blank. On success the reply's body is ignored and the
  // answer is null.
  return answer_null(api_patch_json_blocking("/modules/" + enc(module) + "/flashcards/" + enc(set),
                                             std::move(name)));
}

CommandResult delete_set(const CommandArgs& args, const char* segment) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(set, args.required<std::string>("setId"));
  return answer_null(
      api_delete_blocking("/modules/" + enc(module) + "/" + segment + "/" + enc(set)));
}

CommandResult flashcard_feedback(const CommandArgs& args) {
  OV_ARG(set, args.required<std::string>("setId"));
  OV_ARG(card, args.required<std::string>("cardId"));
  OV_ARG(vote, args.required<std::string>("vote"));
  // The card id goes into the path, the set id and the vote into the body. The vote is not checked
  // here, so empty text is sent too.
  return answer_null(api_post_json_blocking("/flashcards/cards/" + enc(card) + "/feedback",
                                            std::move(set), std::move(vote)));
}

// ---- shares ----

CommandResult create_share(const CommandArgs& args) {
  OV_ARG(kind, args.required<std::string>("kind"));
  OV_ARG(module, args.optional<std::string>("moduleId"));
  OV_ARG(course, args.optional<std::string>("courseId"));
  OV_ARG(set, args.optional<std::string>("setId"));
  OV_ARG(title, args.optional<std::string>("title"));
  // All five keys are always sent: an optional argument that is absent or null becomes empty text.
  // With only kind "set" given, the other four go out as "".
  Json body = {{"courseId", course.value_or("")},
               {"kind", std::move(kind)},
               {"moduleId", module.value_or("")},
               {"setId", set.value_or("")},
               {"title", title.value_or("")}};
  return answer(api_call_json(HttpMethod::Post, "/shares", body, /*with_token=*/true));
}

}  // namespace

void bind_study_commands(CommandBinder& b) {
  b.bind("generate_flashcards",
         [](const CommandArgs& a) { return generate_set(a, SetKind::Flashcards); });
  b.bind("generate_quiz", [](const CommandArgs& a) { return generate_set(a, SetKind::Quiz); });
  b.bind("generate_games", [](const CommandArgs& a) { return generate_set(a, SetKind::Games); });
  b.bind("get_flashcard_set",
         [](const CommandArgs& a) { return get_set(a, "flashcards", "flashcards"); });
  // The path segment and the cache kind differ here: "quizzes" and "quiz". Copies are stored under
  // the kind, so changing that text would leave those already kept out of reach.
  b.bind("get_quiz", [](const CommandArgs& a) { return get_set(a, "quizzes", "quiz"); });
  b.bind("get_game_set", [](const CommandArgs& a) { return get_set(a, "games", "games"); });
  b.bind("list_module_flashcards", &list_module_flashcards);
  b.bind("list_module_quizzes", [](const CommandArgs& a) { return list_sets(a, "quizzes"); });
  b.bind("list_module_games", [](const CommandArgs& a) { return list_sets(a, "games"); });
  b.bind("rename_flashcard_set", &rename_flashcard_set);
  b.bind("delete_flashcard_set", [](const CommandArgs& a) { return delete_set(a, "flashcards"); });
  b.bind("delete_quiz", [](const CommandArgs& a) { return delete_set(a, "quizzes"); });
  b.bind("flashcard_feedback", &flashcard_feedback);
  b.bind("create_share", &create_share);
  // The other groups are bound from here, so one call to this function registers them all.
  bind_card_commands(b);
  bind_trust_commands(b);
  bind_review_commands(b);
}

}  // namespace orvanta::study
