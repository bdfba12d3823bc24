// Generated media of a module (animated videos, videos, podcasts): generate, list, delete;
// and the votes and the quiz rename that pass the user's judgement on to the service.
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/command_result.h"
#include "app/generation/generation_commands.h"
#include "app/generation/media_body.h"

namespace orvanta::generation {
namespace {

// Ids are encoded one by one before they enter a path, so that a slash inside an id cannot split
// it into two segments: "a/1" becomes "a%2F1".
std::string enc(std::string_view id) { return percent_encode_component(id); }

// How many voice arguments a kind of media takes. Arguments that belong to another case are not
// read at all, so a "voice" given to generate_animvideo has no effect.
enum class Voices { None, One, Two };

// Shared by the three generate commands: the segment picks the service's collection and `voices`
// picks the voice arguments. The arguments are read first, and the request is built only from what
// was read.
CommandResult generate_media(const CommandArgs& args, const char* segment, Voices voices) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(name, args.required<std::string>("name"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(length, args.required<std::string>("length"));
  OV_ARG(focus, args.optional<std::string>("focus"));
  OV_ARG(language, args.optional<std::string>("language"));
  OV_ARG(source, args.optional<std::string>("source"));
  OV_ARG(replaces, args.optional<std::string>("replaces"));
  // OV_ARG declares its name in the enclosing block, so the values read in the branches below are
  // moved out to these. Those of the cases not taken stay empty.
  std::optional<std::string> voice, voice_a, voice_b;
  if (voices == Voices::One) {
    OV_ARG(v, args.optional<std::string>("voice"));
    voice = std::move(v);
  } else if (voices == Voices::Two) {
    OV_ARG(a, args.optional<std::string>("voiceA"));
    OV_ARG(b, args.optional<std::string>("voiceB"));
    voice_a = std::move(a);
    voice_b = std::move(b);
  }
  // With module "m 1" and segment "videos" this is "/modules/m%201/videos". The segment is a
  // literal from the binder and is not encoded.
  std::string path = "/modules/" + enc(module) + "/" + segment;
  // name, docs and length are moved into the body and must not be used after this call; the
  // optional texts are only lent.
  Json body = build_media_generation_body(std::move(name), std::move(docs), std::move(length),
                                          focus, language, source, replaces);
  // The three calls need no test of `voices`: an absent or blank text adds no key, so a body for
  // Voices::None carries none of them.
  add_trimmed_field_to_body(body, "voice", voice);
  add_trimmed_field_to_body(body, "voiceA", voice_a);
  add_trimmed_field_to_body(body, "voiceB", voice_b);
  return answer(api_post_body_blocking(std::move(path), std::move(body)));
}

// The segment must be the one that generate_media posts to for the same kind, or the list would
// show another collection.
CommandResult list_media(const CommandArgs& args, const char* segment) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return answer(api_get_blocking("/modules/" + enc(module) + "/" + segment));
}

// Both ids are path segments here: module "m" and set "a/1" in "videos" give
// "/modules/m/videos/a%2F1".
CommandResult delete_media(const CommandArgs& args, const char* segment) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(set, args.required<std::string>("setId"));
  return answer_null(
      api_delete_blocking("/modules/" + enc(module) + "/" + segment + "/" + enc(set)));
}

// Sends {mode, vote}; the answer body is never read.
Status summary_feedback_blocking(const std::string& path, const std::string& mode,
                                 const std::string& vote) {
  // Two failures are passed on separately: no answer at all, and an answer that check_api_response
  // refuses for its status. Nothing of an accepted answer is handed back, so its body need not be
  // JSON.
  auto answer = api_request(HttpMethod::Post, path, Json{{"mode", mode}, {"vote", vote}},
                            /*with_token=*/true);
  if (!answer) return Err(answer.take_error());
  auto checked = check_api_response(answer->status, answer->body);
  if (!checked) return Err(checked.take_error());
  return {};
}

// Only the material id is encoded, being part of the path; mode and vote travel in the JSON body
// as given, with no check of their values here.
CommandResult summary_feedback(const CommandArgs& args) {
  OV_ARG(material, args.required<std::string>("materialId"));
  OV_ARG(mode, args.required<std::string>("mode"));
  OV_ARG(vote, args.required<std::string>("vote"));
  return answer_null(
      summary_feedback_blocking("/materials/" + enc(material) + "/notes/feedback", mode, vote));
}

// The question is named in the path, while the set id goes to the helper as a plain value and is
// therefore not encoded. Set and vote are both strings, so their order matters and the compiler
// would not notice a swap.
CommandResult quiz_feedback(const CommandArgs& args) {
  OV_ARG(question, args.required<std::string>("questionId"));
  OV_ARG(set, args.required<std::string>("setId"));
  OV_ARG(vote, args.required<std::string>("vote"));
  return answer_null(api_post_json_blocking("/quizzes/questions/" + enc(question) + "/feedback",
                                            std::move(set), std::move(vote)));
}

// The new name is sent as given: unlike the optional fields of a generation body, it is not
// trimmed here.
CommandResult rename_quiz(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(set, args.required<std::string>("setId"));
  OV_ARG(name, args.required<std::string>("name"));
  return answer_null(
      api_patch_json_blocking("/modules/" + enc(module) + "/quizzes/" + enc(set), std::move(name)));
}

}  // namespace

// The generate, list and delete commands of one kind must name the same segment, since nothing
// else ties them together.
void bind_generation_commands(CommandBinder& b) {
  b.bind("generate_animvideo",
         [](const CommandArgs& a) { return generate_media(a, "animvideos", Voices::None); });
  b.bind("generate_video",
         [](const CommandArgs& a) { return generate_media(a, "videos", Voices::One); });
  b.bind("generate_podcast",
         [](const CommandArgs& a) { return generate_media(a, "podcasts", Voices::Two); });
  b.bind("list_module_animvideos",
         [](const CommandArgs& a) { return list_media(a, "animvideos"); });
  b.bind("list_module_videos", [](const CommandArgs& a) { return list_media(a, "videos"); });
  b.bind("list_module_podcasts", [](const CommandArgs& a) { return list_media(a, "podcasts"); });
  b.bind("delete_animvideo", [](const CommandArgs& a) { return delete_media(a, "animvideos"); });
  b.bind("delete_video", [](const CommandArgs& a) { return delete_media(a, "videos"); });
  b.bind("delete_podcast", [](const CommandArgs& a) { return delete_media(a, "podcasts"); });
  b.bind("summary_feedback", &summary_feedback);
  b.bind("quiz_feedback", &quiz_feedback);
  b.bind("rename_quiz", &rename_quiz);
  // The get commands are bound from here too, so a caller that binds this group gets them without
  // a second call.
  bind_media_retrieval_commands(b);
}

}  // namespace orvanta::generation
