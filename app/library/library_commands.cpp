/*
 * Connects named commands to the library functions that cache, read, save, download and sync. Each
 * handler reads its arguments first and leaves with an error if one is missing or malformed, so
 * the library function runs on complete input. The result is then turned into a JSON value, raw
 * bytes or an error. The handlers keep no state of their own, and bind_library_commands makes them
 * reachable by name.
 */
#include "app/library/library_commands.h"

#include <nlohmann/json.hpp>

#include "app/core/record_args.h"
#include "app/library/cached_bytes.h"
#include "app/library/document_commands.h"
#include "app/library/document_download.h"
#include "app/library/library_sync.h"
#include "app/library/shared_download.h"

namespace orvanta {
namespace {

CommandResult cmd_cache_textbook(const CommandArgs& a) {
  OV_ARG(course_id, a.required<std::string>("courseId"));
  OV_ARG(url, a.required<std::string>("url"));
  return answer(library::cache_textbook(course_id, url));
}

// Has three outcomes: an error, the cached value, or JSON null when the lookup succeeds but finds
// nothing. A caller must not take null for a failure.
CommandResult cmd_textbook_cached(const CommandArgs& a) {
  OV_ARG(url, a.required<std::string>("url"));
  auto r = library::textbook_cached(url);
  if (!r) return CommandResult::error(r.take_error());
  // The first star opens the result, the second the optional inside it, so the order of the two
  // checks matters.
  return *r ? CommandResult::value(Json(**r)) : CommandResult::value(Json(nullptr));
}

// The range goes out as raw bytes, not as JSON.
CommandResult cmd_fetch_range(const CommandArgs& a) {
  OV_ARG(url, a.required<std::string>("url"));
  // read_u64_value admits whole unsigned numbers: -1, 1.5 and the string "3" are refused here,
  // before a request is made.
  OV_ARG(start, record_arg<std::uint64_t>(a, "start", &read_u64_value));
  OV_ARG(len, record_arg<std::uint64_t>(a, "len", &read_u64_value));
  auto r = library::fetch_range(url, start, len);
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult::bytes(std::move(*r));
}

CommandResult cmd_cache_figure(const CommandArgs& a) {
  OV_ARG(url, a.required<std::string>("url"));
  OV_ARG(key, a.required<std::string>("key"));
  return answer(library::cache_figure(url, key));
}

CommandResult cmd_read_cached_bytes(const CommandArgs& a) {
  OV_ARG(path, a.required<std::string>("path"));
  return answer(library::read_cached_bytes(path));
}

// Takes a path where fetch_range takes a URL; the number rules and the raw answer are the same.
CommandResult cmd_read_cached_range(const CommandArgs& a) {
  OV_ARG(path, a.required<std::string>("path"));
  OV_ARG(start, record_arg<std::uint64_t>(a, "start", &read_u64_value));
  OV_ARG(len, record_arg<std::uint64_t>(a, "len", &read_u64_value));
  auto r = library::read_cached_range(path, start, len);
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult::bytes(std::move(*r));
}

CommandResult cmd_fetch_bytes(const CommandArgs& a) {
  OV_ARG(url, a.required<std::string>("url"));
  return answer(library::fetch_bytes(url));
}

CommandResult cmd_save_download(const CommandArgs& a) {
  OV_ARG(filename, a.required<std::string>("filename"));
  OV_ARG(content, a.required<std::string>("content"));
  return answer(library::save_download(filename, content));
}

// The image arrives as text under the key base64Png and is handed on undecoded.
CommandResult cmd_save_image_file(const CommandArgs& a) {
  OV_ARG(data, a.required<std::string>("base64Png"));
  OV_ARG(filename, a.required<std::string>("filename"));
  return answer(library::save_image_file(data, filename));
}

// Runs the whole sync within the call and answers true when something was stored, false when
// nothing was new.
CommandResult cmd_sync_library(const CommandArgs&) {
  return answer(library::sync_library_blocking());
}

CommandResult cmd_cache_document(const CommandArgs& a) {
  OV_ARG(doc_id, a.required<std::string>("docId"));
  return answer(library::download_document(doc_id));
}

// Success carries no value, so it is answered as JSON null.
CommandResult cmd_download_offline(const CommandArgs&) {
  auto s = library::download_offline();
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(Json(nullptr));
}

}  // namespace

// The strings are the names callers use, so renaming one breaks its callers even though the code
// still compiles. The document commands are bound through the same call.
void bind_library_commands(CommandBinder& b) {
  bind_document_commands(b);
  b.bind("sync_library", &cmd_sync_library);
  b.bind("cache_document", &cmd_cache_document);
  b.bind("download_offline", &cmd_download_offline);
  b.bind("cache_textbook", &cmd_cache_textbook);
  b.bind("textbook_cached", &cmd_textbook_cached);
  b.bind("fetch_range", &cmd_fetch_range);
  b.bind("cache_figure", &cmd_cache_figure);
  b.bind("read_cached_bytes", &cmd_read_cached_bytes);
  b.bind("read_cached_range", &cmd_read_cached_range);
  b.bind("fetch_bytes", &cmd_fetch_bytes);
  b.bind("save_download", &cmd_save_download);
  b.bind("save_image_file", &cmd_save_image_file);
}

}  // namespace orvanta
