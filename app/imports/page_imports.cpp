#include "app/imports/page_imports.h"

#include <fmt/core.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/record_reader.h"
#include "app/core/runtime.h"
#include "app/imports/import_windows.h"
#include "app/imports/imports_control.h"
#include "app/imports/link_check.h"
#include "app/imports/server_imports.h"

namespace orvanta::imports {
namespace {

std::mutex g_pace_mutex;
PageScriptPace g_pace;
PageScriptPace pace() {
  std::lock_guard<std::mutex> l(g_pace_mutex);
  return g_pace;
}

constexpr const char* kCancelledText = "[web_cancelled] the page window was closed";
constexpr const char* kTimeoutText = "[web_timeout] the page took too long to load";
constexpr const char* kBlockedText = "[web_blocked] the page's address is not allowed";
constexpr const char* kDownloadText =
    "[web_download] the page started a download instead of showing a page";
constexpr const char* kLoadFailedText = "[web_load_failed] the page could not be loaded: ";
constexpr const char* kUnreadableText = "[web_unreadable] no readable text on the page";
constexpr const char* kBadQuizletLink = "[bad_link] invalid Quizlet URL";
constexpr const char* kQuizletFailed =
    "[quizlet_failed] Quizlet import timed out. The set may not have loaded, or a bot check "
    "wasn't solved.";

// Reads text members by name from a payload; unknown members are ignored.
bool read_text_members(const Json& payload,
                       std::initializer_list<std::pair<const char*, std::string*>> members) {
  std::string text = payload.dump();
  RecordReader r(text);
  if (r.peek() != RecordReader::Kind::Object || !r.begin_object()) return false;
  std::string key;
  while (r.next_key(key)) {
    std::string* target = nullptr;
    for (const auto& [name, out] : members)
      if (key == name) target = out;
    if (!target) {
      if (!r.skip_value()) return false;
      continue;
    }
    auto s = r.read_string();
    if (!s) return false;
    *target = std::move(*s);
  }
  return r.ok() && r.finish();
}

size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string js_string(const std::string& s) { return Json(s).dump(); }

CommandResult import_web_webview(const CommandArgs& args) {
  OV_ARG(url, args.required<std::string>("url"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(readability, args.required<std::string>("readabilityJs"));
  OV_ARG(window_title, args.optional<std::string>("windowTitle"));
  OV_ARG(language, args.optional<std::string>("language"));
  auto parsed = web_check_import_url(url);
  if (!parsed) return CommandResult::error(parsed.take_error());
  return guarded(args.task(), [&] {
    const auto& spec = web_reader_spec();
    const std::string token = import_token();
    auto outcome = run_import(
        spec, parsed->href(), import_window_title(spec, window_title),
        web_reader_script(readability, token), token,
        [](const Json& payload, bool) -> std::optional<Json> {
          auto page = decode_extracted(payload);
          if (!page) return std::nullopt;
          logf("web-import", "received html={} text={} via IPC", page->html.size(),
               page->text.size());
          return Json{{"title", page->title}, {"html", page->html}, {"text", page->text}};
        });
    if (!outcome) return CommandResult::error(outcome.take_error());
    switch (outcome->kind) {
      case OutcomeKind::Delivered:
        break;
      case OutcomeKind::TimedOut:
        return CommandResult::error(kTimeoutText);
      case OutcomeKind::Blocked:
        return CommandResult::error(kBlockedText);
      case OutcomeKind::Download:
        return CommandResult::error(kDownloadText);
      case OutcomeKind::LoadFailed:
        return CommandResult::error(kLoadFailedText + outcome->record.get<std::string>());
      case OutcomeKind::WindowGone:
      case OutcomeKind::Superseded:
        return CommandResult::error(kCancelledText);
    }
    Extracted page{outcome->record["title"], outcome->record["html"], outcome->record["text"]};
    if (trim_unicode_whitespace(page.html).empty() &&
        trim_unicode_whitespace(page.text).size() < 40)
      return CommandResult::error(kUnreadableText);
    auto r = api_call_json_timeout(HttpMethod::Post, "/documents/import/web",
                                   web_import_request_body(url, module_id, page, language),
                                   server_import_limits().web_page);
    if (!r) {
      logf("web-import", "backend import FAILED: {}", r.error());
      return CommandResult::error(r.take_error());
    }
    return CommandResult::value(std::move(*r));
  });
}

CommandResult import_quizlet_webview(const CommandArgs& args) {
  OV_ARG(url, args.required<std::string>("url"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(window_title, args.optional<std::string>("windowTitle"));
  auto parsed = parse_url(url);
  if (!parsed) return CommandResult::error(kBadQuizletLink);
  return guarded(args.task(), [&] {
    const auto& spec = quizlet_harvester_spec();
    const std::string token = import_token();
    auto outcome = run_import(spec, parsed->href(), import_window_title(spec, window_title),
                              quizlet_harvest_script(token), token,
                              [](const Json& payload, bool still_waiting) -> std::optional<Json> {
                                auto p = decode_quizlet_payload(payload);
                                if (!p || trim_unicode_whitespace(p->text).empty())
                                  return std::nullopt;
                                if (still_waiting)
                                  logf("quizlet", "received {} chars via IPC, title={}",
                                       char_count(p->text), p->title);
                                return Json{{"title", p->title}, {"text", p->text}};
                              });
    if (!outcome) return CommandResult::error(outcome.take_error());
    // A window that could not be built, was closed or refused the set's page ends the import at
    // once.
    if (outcome->kind != OutcomeKind::Delivered) return CommandResult::error(kQuizletFailed);
    const std::string title = clean_quizlet_title(outcome->record["title"].get<std::string>());
    Json body{{"url", url},
              {"moduleId", module_id},
              {"title", title},
              {"pageText", outcome->record["text"]}};
    auto r = api_call_json(HttpMethod::Post, "/quizlet", body, true);
    if (!r) {
      logf("quizlet", "backend import FAILED: {}", r.error());
      return CommandResult::error(r.take_error());
    }
    logf("quizlet", "backend import OK (title={})", title);
    return CommandResult::value(std::move(*r));
  });
}

}  // namespace

std::optional<Extracted> decode_extracted(const Json& payload) {
  Extracted e;
  if (!read_text_members(payload, {{"title", &e.title}, {"html", &e.html}, {"text", &e.text}}))
    return std::nullopt;
  return e;
}

std::optional<QuizletPayload> decode_quizlet_payload(const Json& payload) {
  QuizletPayload p;
  if (!read_text_members(payload, {{"title", &p.title}, {"text", &p.text}})) return std::nullopt;
  return p;
}

std::string cut_utf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Json web_import_request_body(const std::string& url, const std::string& module_id,
                             const Extracted& page, const std::optional<std::string>& language) {
  Json body{{"url", url}, {"moduleId", module_id}};
  if (language) {
    auto t = trim_unicode_whitespace(*language);
    if (!t.empty()) body["language"] = t;
  }
  if (auto t = trim_unicode_whitespace(page.title); !t.empty()) body["title"] = t;
  if (!trim_unicode_whitespace(page.html).empty() && page.html.size() <= 3000000)
    body["html"] = page.html;
  if (!trim_unicode_whitespace(page.text).empty()) body["pageText"] = cut_utf8(page.text, 1000000);
  return body;
}

std::string clean_quizlet_title(const std::string& title) {
  static const std::string ending = "| Quizlet";
  std::string t = trim_unicode_whitespace(title);
  while (t.size() >= ending.size() &&
         t.compare(t.size() - ending.size(), ending.size(), ending) == 0)
    t.erase(t.size() - ending.size());
  return trim_unicode_whitespace(t);
}

void control::set_page_script_pace(const PageScriptPace& p) {
  std::lock_guard<std::mutex> l(g_pace_mutex);
  g_pace = p;
}

std::string web_reader_script(const std::string& readability_js, const std::string& token) {
  const auto p = pace();
  std::string wrapper =
      ";(function () {\n"
      "  if (window.__ovReadability) return;\n"
      "  var module = undefined, exports = undefined;\n" +
      readability_js +
      "\n;\n"
      "  try { window.__ovReadability = Readability; } catch (e) {}\n"
      "})();\n";
  std::string extractor = fmt::format(R"JS(;(function () {{
  if (window.__ovWebExtract) return;
  window.__ovWebExtract = true;
  var TOKEN = {0}, TICK = {1}, MAX = {2};
  function send(name, payload) {{
    payload.token = TOKEN;
    try {{
      var o = window.__ORVANTA__, p;
      if (o && typeof o.emit === 'function') p = o.emit(name, payload);
      else if (o && typeof o.invoke === 'function')
        p = o.invoke('plugin:event|emit', {{ event: name, payload: payload }});
      else {{ console.log('[ov-web] no bridge to the application'); return; }}
      if (p && typeof p.catch === 'function')
        p.catch(function (e) {{ console.log('[ov-web] emit error: ' + e); }});
    }} catch (e) {{ console.log('[ov-web] emit error: ' + e); }}
  }}
  var CHECK = /just a moment|verify you are human|checking your browser|press ?& ?hold|are you a robot|attention required|enable javascript and cookies/i;
  var ticks = 0, lastLen = -1, stable = 0, revealed = false, done = false, timer = null;
  function bodyText() {{ return document.body ? String(document.body.innerText || '') : ''; }}
  function extract() {{
    var body = bodyText(), article = null;
    if (window.__ovReadability) {{
      try {{ article = new window.__ovReadability(document.cloneNode(true)).parse(); }}
      catch (e) {{ console.log('[ov-web] readability error: ' + e); article = null; }}
    }}
    var text = body;
    if (article && article.textContent && String(article.textContent).trim().length > 200)
      text = String(article.textContent);
    var title = (article && article.title) || document.title || '';
    var html = (article && article.content) || '';
    return {{ title: String(title), html: String(html), text: String(text) }};
  }}
  function tick() {{
    if (done) return;
    ticks++;
    if (document.readyState === 'loading') return;
    var body = bodyText();
    if (CHECK.test((document.title || '') + ' ' + body.slice(0, 2000)) && body.length < 3000) {{
      if (!revealed) {{
        revealed = true;
        send('web-page-challenge', {{}});
        console.log('[ov-web] bot check, revealing window');
      }}
      return;
    }}
    if (body.length === lastLen) stable++; else {{ stable = 0; lastLen = body.length; }}
    if ((body.length > 400 && stable >= 2) || ticks >= MAX) {{
      done = true;
      clearInterval(timer);
      var out = extract();
      console.log('[ov-web] emitting html=' + out.html.length + ' text=' + out.text.length);
      send('web-page-extract', out);
    }}
  }}
  timer = setInterval(tick, TICK);
}})();
)JS",
                                      js_string(token), p.web_tick_ms, p.web_max_ticks);
  return wrapper + extractor;
}

std::string quizlet_harvest_script(const std::string& token) {
  const auto p = pace();
  return fmt::format(R"JS(;(function () {{
  if (window.__ovQuizlet) return;
  window.__ovQuizlet = true;
  var TOKEN = {0}, TICK = {1}, MAX = {2};
  function sendText(payload) {{
    payload.token = TOKEN;
    try {{
      var o = window.__ORVANTA__, p;
      if (o && typeof o.emit === 'function') {{
        console.log('[ov-quizlet] sending through the event interface, ' + payload.text.length + ' chars');
        p = o.emit('quizlet-text', payload);
      }} else if (o && typeof o.invoke === 'function') {{
        console.log('[ov-quizlet] sending through the command call, ' + payload.text.length + ' chars');
        p = o.invoke('plugin:event|emit', {{ event: 'quizlet-text', payload: payload }});
      }} else {{
        console.log('[ov-quizlet] no bridge to the application: the text cannot be returned');
        return;
      }}
      if (p && typeof p.catch === 'function')
        p.catch(function (e) {{ console.log('[ov-quizlet] emit error: ' + e); }});
    }} catch (e) {{ console.log('[ov-quizlet] emit error: ' + e); }}
  }}
  var CHECK = /press ?& ?hold|verify you are human|just a moment|access to this page has been denied/i;
  var seen = new Set(), lines = [], ticks = 0, settled = 0, challenged = false, timer = null;
  function tick() {{
    ticks++;
    var body = document.body ? String(document.body.innerText || '') : '';
    body.split('\n').forEach(function (l) {{
      if (l !== '' && !seen.has(l)) {{ seen.add(l); lines.push(l); }}
    }});
    if (CHECK.test(body)) {{
      if (!challenged) {{
        challenged = true;
        try {{
          var o = window.__ORVANTA__;
          if (o && typeof o.emit === 'function')
            o.emit('quizlet-challenge', {{ token: TOKEN }}).catch(function () {{}});
        }} catch (e) {{}}
        console.log('[ov-quizlet] bot check \u2014 asking the app to reveal the window so you can solve it');
      }}
      return;
    }}
    var height = document.body ? document.body.scrollHeight : 0;
    var bottom = window.scrollY + window.innerHeight >= height - 6;
    if (!bottom) {{ window.scrollBy(0, Math.round(window.innerHeight * 0.85)); settled = 0; }}
    else settled++;
    var joined = lines.join('\n');
    console.log('[ov-quizlet] tick ' + ticks + ' lines=' + lines.length + ' length=' + joined.length +
                ' bottom=' + bottom + ' settled=' + settled);
    if ((bottom && settled >= 3 && joined.length > 400) || ticks >= MAX) {{
      clearInterval(timer);
      sendText({{ title: document.title || '', text: joined.slice(0, 150000) }});
    }}
  }}
  timer = setInterval(tick, TICK);
}})();
)JS",
                     js_string(token), p.quizlet_tick_ms, p.quizlet_max_ticks);
}

void bind_page_import_commands(CommandBinder& b) {
  b.bind("import_web_webview", &import_web_webview);
  b.bind("import_quizlet_webview", &import_quizlet_webview);
}

}  // namespace orvanta::imports
