#pragma once
// The imports that read a page on the device first: a web page through the reader window, and a
// Quizlet set through the harvester window.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/command_args.h"
#include "app/core/json.h"

namespace orvanta::imports {

struct Extracted {
  std::string title, html, text;
};
// The payload of "web-page-extract": missing members are empty, others ignored; a member that
// is not a text makes the payload unreadable.
std::optional<Extracted> decode_extracted(const Json& payload);
Json web_import_request_body(const std::string& url, const std::string& module_id,
                             const Extracted& page, const std::optional<std::string>& language);
// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string cut_utf8(const std::string& text, size_t max);

struct QuizletPayload {
  std::string title, text;
};
std::optional<QuizletPayload> decode_quizlet_payload(const Json& payload);
std::string clean_quizlet_title(const std::string& title);

// The scripts injected into the windows, with this import's token.
std::string web_reader_script(const std::string& readability_js, const std::string& token);
std::string quizlet_harvest_script(const std::string& token);

// The pace of the page scripts (control::set_page_script_pace in imports_control.h changes it).
struct PageScriptPace {
  int web_tick_ms = 700, web_max_ticks = 40;
  int quizlet_tick_ms = 650, quizlet_max_ticks = 90;
};

void bind_page_import_commands(CommandBinder& binder);

}  // namespace orvanta::imports
