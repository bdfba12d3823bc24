// One generated media item of a module, online or from its stored copy; a media file that the
// offline download brought onto the disk is served with the copy.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/api/request_helpers.h"
#include "app/core/base64.h"
#include "app/core/command_result.h"
#include "app/core/path_guard.h"
#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/generation/generation_commands.h"
#include "app/library/document_download.h"

namespace orvanta::generation {
namespace {

namespace fs = std::filesystem;

// Audio larger than this is not inlined: the answer names the file instead.
constexpr std::uintmax_t kMaxInlineAudioBytes = std::uintmax_t{32} << 20;

enum class MediaKind { AnimVideo, Video, Podcast };

// The stored path when it resolves inside the open scope's files folder; a path anywhere else
// (a damaged or foreign row) is treated as no file at all.
std::optional<fs::path> admitted_media_path(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  auto dir = files_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // A file that is gone still resolves through its folder, and is still reported.
  fs::path file = fs::weakly_canonical(fs::path(*stored), ec);
  if (ec) return std::nullopt;
  fs::path root = fs::canonical(*dir, ec);
  if (ec || !path_within(file, root)) return std::nullopt;
  return file;
}

// The stored copy with `localMediaPath`; a null copy becomes an object of that member alone.
Json with_local_media_path(Json copy, const std::string& path) {
  if (copy.is_null()) copy = Json::object();
  if (copy.is_object()) copy["localMediaPath"] = path;
  return copy;
}

// The file is gone from memory before the answer is written: the URL alone is held then.
Result<std::string> cached_audio_data_url(const fs::path& file) {
  OV_DB_ASSIGN(bytes, read_file(file));
  std::string url = "data:audio/mpeg;base64,";
  base64_encode_append(url, bytes);
  return url;
}

Json adjust_stored_copy(MediaKind kind, Json copy, const std::optional<std::string>& media_path) {
  auto file = admitted_media_path(media_path);
  if (!file) return copy;
  if (kind != MediaKind::AnimVideo) return with_local_media_path(std::move(copy), *media_path);
  std::error_code ec;
  auto size = fs::file_size(*file, ec);
  if (!ec && size > kMaxInlineAudioBytes) {
    return with_local_media_path(std::move(copy), *media_path);
  }
  auto url = cached_audio_data_url(*file);
  if (!url) return copy;
  if (copy.is_object()) {
    auto timeline = copy.find("timeline");
    if (timeline != copy.end() && timeline->is_object()) (*timeline)["audioUrl"] = std::move(*url);
  }
  return copy;
}

CommandResult media_get_blocking(const CommandArgs& args, const char* segment,
                                 const char* cache_kind, MediaKind kind) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(set, args.required<std::string>("setId"));
  auto fresh = api_call_json(HttpMethod::Get,
                             "/modules/" + percent_encode_component(module) + "/" + segment + "/" +
                                 percent_encode_component(set),
                             std::nullopt, /*with_token=*/true);
  if (fresh) {
    library::artifact_cache_store(cache_kind, set, module, *fresh);
    return CommandResult::value(std::move(*fresh));
  }
  auto stored = artifact_cache_get(cache_kind, set);
  if (!stored) return CommandResult::error(stored.take_error());
  if (!*stored) return CommandResult::error(fresh.take_error());
  auto copy = decode_json_body((*stored)->content);
  if (!copy) return CommandResult::error(copy.take_error());
  return CommandResult::value(adjust_stored_copy(kind, std::move(*copy), (*stored)->media_path));
}

}  // namespace

void bind_media_retrieval_commands(CommandBinder& b) {
  b.bind("get_animvideo", [](const CommandArgs& a) {
    return media_get_blocking(a, "animvideos", "animvideo", MediaKind::AnimVideo);
  });
  b.bind("get_video", [](const CommandArgs& a) {
    return media_get_blocking(a, "videos", "video", MediaKind::Video);
  });
  b.bind("get_podcast", [](const CommandArgs& a) {
    return media_get_blocking(a, "podcasts", "podcast", MediaKind::Podcast);
  });
}

}  // namespace orvanta::generation
