// Desktop notifications over libnotify: the shell's own and the page's, with their channels,
// action types and the events of their closing and actions.
#include <libnotify/notify.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/log.h"
#include "app/core/runtime.h"
#include "app/core/utf8.h"
#include "app/shell/main_thread.h"
#include "app/shell/plugins.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {

namespace {

// Notification servers show a title as one line and a body as a few lines, and take only UTF-8
// over the bus: longer texts are cut at a character with an ellipsis, bad bytes replaced.
constexpr size_t kNotificationTitleBytes = 256, kNotificationBodyBytes = 4096;
// The limit counts bytes, not characters, and includes the ellipsis. max_bytes must be at least 3,
// the length of the ellipsis in UTF-8, or the subtraction further down wraps around.
std::string notification_text(std::string_view text, size_t max_bytes, bool one_line) {
  std::string t = utf8_lossy(text);
  // A title loses its line breaks and tabs here; a body is passed with one_line false and keeps
  // them.
  if (one_line)
    for (char& c : t)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (t.size() <= max_bytes) return t;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // The cut starts 3 bytes short of the limit and steps back while it stands on a UTF-8
  // continuation byte (10xxxxxx). A title of 100 three-byte characters has 300 bytes: 256 - 3 =
  // 253 falls inside a character, so end moves to 252, and 84 characters plus the ellipsis make
  // 255 bytes.
  size_t end = max_bytes - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
  t.resize(end);
  t.append(kEllipsis);
  return t;
}

// The caller owns the returned reference and must drop it with g_object_unref. An empty body goes
// as null, which gives a notification with a title alone.
NotifyNotification* new_notification(const std::string& title, const std::string& body,
                                     const char* icon) {
  const std::string t = notification_text(title, kNotificationTitleBytes, true);
  const std::string b = notification_text(body, kNotificationBodyBytes, false);
  return notify_notification_new(t.c_str(), b.empty() ? nullptr : b.c_str(), icon);
}

// libnotify keeps process-wide state without locks of its own.
std::mutex& notify_mutex() {
  // Where this lock and the center's are held together, this one is taken first. Taking them the
  // other way round in new code could deadlock with show_page_notification.
  static std::mutex m;
  return m;
}

// The caller must hold notify_mutex, as the two statics have no other guard. notify_init is tried
// once per process: the first caller's name stays in use, and a failure is remembered, not
// retried.
bool notify_ready(const std::string& app_name) {
  static bool ready = false;
  static bool tried = false;
  if (!tried) {
    tried = true;
    ready = notify_init(app_name.c_str());
  }
  return ready;
}

// What the page has shown and not yet seen closed, its channels and its action types.
struct NotificationCenter {
  // Guards all the fields below.
  std::mutex m;
  int next_id = 1;
  // An id is added to and erased from active and shown together, under one lock, so that what
  // get_active lists is what remove_active can close.
  std::map<int, NotifyNotification*> active;  // owned references
  std::map<int, Json> shown;                  // id -> {"id", "title", "body"}
  std::vector<Json> channels;
  std::map<std::string, Json> action_types;  // id -> its actions
  std::vector<std::string> listeners;
};

NotificationCenter& center() {
  static NotificationCenter c;
  return c;
}

// What an action button needs to report back. Each button gets its own heap copy, freed by the
// destroy function given to libnotify. The app is held by plain pointer and must outlive the
// notification.
struct ActionContext {
  App* app;
  int id;
  std::string type;
};

// Drops the center's reference when the desktop or the user closes the notification. If
// remove_active has already taken the entry out, nothing is found and nothing is released twice.
void on_notification_closed(NotifyNotification* n, gpointer data) {
  int id = GPOINTER_TO_INT(data);
  auto& c = center();
  std::lock_guard<std::mutex> l(c.m);
  auto it = c.active.find(id);
  // The id alone is not enough: a later notification may have taken over the same id, and the
  // closing of the older one must not drop the newer entry.
  if (it != c.active.end() && it->second == n) {
    g_object_unref(it->second);
    c.active.erase(it);
    c.shown.erase(id);
  }
}

void on_notification_action(NotifyNotification*, char* action, gpointer data) {
  auto* a = static_cast<ActionContext*>(data);
  a->app->emit("notification-action",
               Json{{"id", a->id}, {"actionTypeId", a->type}, {"actionId", action ? action : ""}});
}

// Leaves the ownership of n with the caller, on failure too. GError carries the reason when there
// is one; it is copied before it is freed.
Status show_raw(NotifyNotification* n) {
  GError* err = nullptr;
  bool ok = notify_notification_show(n, &err);
  if (ok) return {};
  std::string msg = err ? err->message : "the notification was not shown";
  if (err) g_error_free(err);
  return Err(msg);
}

// One notification of the page: checked here, shown from a blocking task. Its id comes back.
Result<int> show_page_notification(App& app, const Json& opts) {
  if (!opts.is_object()) return Err("the notification options must be an object");
  // The contains test must come first, because operator[] on a const JSON object requires the key
  // to exist. An explicit null counts as no schedule.
  if (opts.contains("schedule") && !opts["schedule"].is_null())
    return Err("scheduled notifications are not supported on this desktop");
  std::string title = arg_text(opts, "title"), body = arg_text(opts, "body");
  if (title.empty()) return Err("a notification needs a title");
  std::string icon = arg_text(opts, "icon");
  NotifyUrgency urgency = NOTIFY_URGENCY_NORMAL;
  std::vector<std::pair<std::string, std::string>> actions;
  std::string type = arg_text(opts, "actionTypeId");
  auto& c = center();
  int id;
  {
    // Held for the lookups alone and released before anything is shown, since showing goes over
    // the bus and the closed handler needs the same lock. The pointer found points into the
    // channels and is valid only inside this block.
    std::lock_guard<std::mutex> l(c.m);
    if (std::string ch = arg_text(opts, "channelId"); !ch.empty()) {
      const Json* found = nullptr;
      for (const auto& j : c.channels)
        if (j.value("id", std::string()) == ch) found = &j;
      if (!found) return Err("no notification channel " + ch);
      // Importance 0 or 1 gives low urgency, 2 or 3 normal, 4 and above critical. A channel
      // without an importance counts as 3, so it is normal.
      int importance = found->value("importance", 3);
      urgency = importance <= 1   ? NOTIFY_URGENCY_LOW
                : importance >= 4 ? NOTIFY_URGENCY_CRITICAL
                                  : NOTIFY_URGENCY_NORMAL;
    }
    // An unknown type refuses the notification, but an action inside a known type that lacks a
    // string id is just skipped. An action without a title shows its id on the button.
    if (!type.empty()) {
      auto t = c.action_types.find(type);
      if (t == c.action_types.end()) return Err("no notification action type " + type);
      for (const auto& a : t->second)
        if (a.is_object() && a.contains("id") && a["id"].is_string())
          actions.emplace_back(a["id"].get<std::string>(),
                               a.value("title", a["id"].get<std::string>()));
    }
    // The page may choose the id, which lets it replace an earlier entry; otherwise the counter
    // gives the next one.
    if (opts.contains("id") && opts["id"].is_number_integer())
      id = opts["id"].get<int>();
    else
      id = c.next_id++;
  }
  // Stays held to the end of the function, so that creating, showing and recording are one step
  // for other threads that use libnotify through this lock.
  std::lock_guard<std::mutex> nl(notify_mutex());
  if (!notify_ready(app.context().config.product_name))
    return Err("the notification service is unavailable");
  NotifyNotification* n = new_notification(title, body, icon.empty() ? nullptr : icon.c_str());
  notify_notification_set_urgency(n, urgency);
  if (opts.value("silent", false))
    notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  // The actions and the closed handler are attached before the notification is shown, because the
  // buttons are sent with it. The context passes to libnotify, which calls the lambda to delete it
  // when the action goes away.
  for (const auto& [aid, atitle] : actions)
    notify_notification_add_action(n, aid.c_str(), atitle.c_str(), on_notification_action,
                                   new ActionContext{&app, id, type},
                                   [](gpointer p) { delete static_cast<ActionContext*>(p); });
  // The id travels inside the pointer itself, so there is nothing to allocate or free for this
  // handler.
  g_signal_connect(n, "closed", G_CALLBACK(on_notification_closed), GINT_TO_POINTER(id));
  // A notification that failed to show is never entered in the center; dropping the reference here
  // releases its action contexts as well.
  if (auto s = show_raw(n); !s) {
    g_object_unref(n);
    return Err(s.error());
  }
  std::lock_guard<std::mutex> l(c.m);
  // An older notification under the same id gives up its reference before its slot is overwritten,
  // or that object would leak.
  if (auto old = c.active.find(id); old != c.active.end()) g_object_unref(old->second);
  c.active[id] = n;
  c.shown[id] = Json{{"id", id}, {"title", title}, {"body", body}};
  return id;
}

// The ids named by "notifications": numbers, or objects with an "id".
std::vector<int> notification_ids(const Json& args) {
  // Elements of another kind are skipped and a missing list gives an empty result: [3, {"id": 5},
  // "x"] yields 3 and 5.
  std::vector<int> out;
  if (!args.is_object() || !args.contains("notifications") || !args["notifications"].is_array())
    return out;
  for (const auto& e : args["notifications"]) {
    if (e.is_number_integer())
      out.push_back(e.get<int>());
    else if (e.is_object() && e.contains("id") && e["id"].is_number_integer())
      out.push_back(e["id"].get<int>());
  }
  return out;
}

}  // namespace

// The shell's own notifications bypass the center: they have no id, so the page neither lists nor
// removes them. The reference is dropped right after showing, as nothing here follows the
// notification further.
Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  std::lock_guard<std::mutex> nl(notify_mutex());
  if (!notify_ready(app_name)) return Err("the notification service is unavailable");
  NotifyNotification* n = new_notification(title, body, nullptr);
  Status s = show_raw(n);
  g_object_unref(n);
  return s;
}

// No permission prompt exists on this path: asking for the state and requesting it give the same
// fixed answer.
NotificationPermission notification_permission_state() { return NotificationPermission::Granted; }
NotificationPermission request_notification_permission() { return NotificationPermission::Granted; }

namespace {

const char* permission_text(NotificationPermission state) {
  switch (state) {
    case NotificationPermission::Granted:
      return "granted";
    case NotificationPermission::Denied:
      return "denied";
    case NotificationPermission::Prompt:
      return "prompt";
    case NotificationPermission::PromptWithRationale:
      return "prompt-with-rationale";
  }
  // Reached only by a value outside the enumeration, since each named state returns above.
  return "prompt";
}

void is_permission_granted(const OpCall&, OpReply reply) {
  reply(CommandResult(Json(notification_permission_state() == NotificationPermission::Granted)));
}

void request_permission(const OpCall&, OpReply reply) {
  reply(CommandResult(Json(permission_text(request_notification_permission()))));
}

void permission_state(const OpCall&, OpReply reply) {
  reply(CommandResult(Json(permission_text(notification_permission_state()))));
}

void notify(const OpCall& c, OpReply reply) {
  // The options may come wrapped in "options" or be the arguments themselves: {"options":
  // {"title": "Hi"}} and {"title": "Hi"} show the same notification.
  Json opts = c.args.is_object() && c.args.contains("options") ? c.args["options"] : c.args;
  App* app = &c.app;
  // The task captures copies of the options and the reply, because it may run after this call has
  // returned. The app is captured by pointer and has to be alive until then.
  TaskRuntime::global().spawn_blocking_detached(
      kOutsideTasks, [app, opts, reply](const TaskContext&) {
        auto id = show_page_notification(*app, opts);
        reply(id ? CommandResult(Json(*id)) : CommandResult::error(id.error()));
      });
}

void batch(const OpCall& c, OpReply reply) {
  if (!c.args.is_object() || !c.args.contains("notifications") ||
      !c.args["notifications"].is_array())
    return reply(CommandResult::error("\"notifications\" must be a list"));
  Json list = c.args["notifications"];
  App* app = &c.app;
  TaskRuntime::global().spawn_blocking_detached(
      kOutsideTasks, [app, list, reply](const TaskContext&) {
        Json ids = Json::array();
        for (const auto& opts : list) {
          auto id = show_page_notification(*app, opts);
          // The first failure ends the batch with its error. If the third of five is refused, the
          // first two stay on screen and their ids are not returned.
          if (!id) return reply(CommandResult::error(id.error()));
          ids.push_back(*id);
        }
        reply(CommandResult(ids));
      });
}

// Nothing is ever pending: a notification is shown when asked or refused.
void get_pending(const OpCall&, OpReply reply) { reply(CommandResult(Json::array())); }

// Succeeds without doing anything, as there is no pending notification to cancel.
void cancel(const OpCall&, OpReply reply) { reply(CommandResult()); }

void get_active(const OpCall&, OpReply reply) {
  auto& c = center();
  std::lock_guard<std::mutex> l(c.m);
  Json out = Json::array();
  for (const auto& [id, j] : c.shown) out.push_back(j);
  reply(CommandResult(out));
}

void remove_active(const OpCall& c, OpReply reply) {
  std::vector<int> ids = notification_ids(c.args);
  TaskRuntime::global().spawn_blocking_detached(kOutsideTasks, [ids, reply](const TaskContext&) {
    auto& cn = center();
    // The references move out of the center under its lock, and closing happens after that lock is
    // released. Closing may bring on the closed handler, which takes the same lock, and taking
    // notify_mutex inside it would reverse the lock order.
    std::vector<NotifyNotification*> gone;
    {
      std::lock_guard<std::mutex> l(cn.m);
      for (int id : ids) {
        auto it = cn.active.find(id);
        if (it == cn.active.end()) continue;
        gone.push_back(it->second);
        cn.active.erase(it);
        cn.shown.erase(id);
      }
    }
    std::lock_guard<std::mutex> nl(notify_mutex());
    // The vector now owns these references, so each is dropped exactly once here. A failure to
    // close is ignored and the removal still succeeds.
    for (NotifyNotification* n : gone) {
      notify_notification_close(n, nullptr);
      g_object_unref(n);
    }
    reply(CommandResult());
  });
}

void register_action_types(const OpCall& c, OpReply reply) {
  if (!c.args.is_object() || !c.args.contains("types") || !c.args["types"].is_array())
    return reply(CommandResult::error("\"types\" must be a list"));
  auto& cn = center();
  std::lock_guard<std::mutex> l(cn.m);
  // Types are stored as they are met, so those ahead of a malformed one stay registered when the
  // error is returned. Registering an id again replaces its actions.
  for (const auto& t : c.args["types"]) {
    if (!t.is_object() || !t.contains("id") || !t["id"].is_string())
      return reply(CommandResult::error("an action type needs an id"));
    cn.action_types[t["id"].get<std::string>()] = t.value("actions", Json::array());
  }
  reply(CommandResult());
}

// Notification events reach the page through listen; this only records the wish.
void register_listener(const OpCall& c, OpReply reply) {
  std::string event = arg_text(c.args, "event");
  if (event.empty()) return reply(CommandResult::error("an event name is required"));
  auto& cn = center();
  std::lock_guard<std::mutex> l(cn.m);
  cn.listeners.push_back(event);
  reply(CommandResult());
}

// This desktop has no channels of its own; they are kept here and give their urgency.
void create_channel(const OpCall& c, OpReply reply) {
  std::string id = arg_text(c.args, "id"), name = arg_text(c.args, "name");
  if (id.empty() || name.empty())
    return reply(CommandResult::error("a channel needs an id and a name"));
  Json ch = c.args;
  auto& cn = center();
  std::lock_guard<std::mutex> l(cn.m);
  // Removing the id first makes a second creation an update: ids stay unique, and the updated
  // channel moves to the end of the list.
  std::erase_if(cn.channels, [&](const Json& j) { return j.value("id", std::string()) == id; });
  cn.channels.push_back(ch);
  reply(CommandResult());
}

void delete_channel(const OpCall& c, OpReply reply) {
  std::string id = arg_text(c.args, "id");
  auto& cn = center();
  std::lock_guard<std::mutex> l(cn.m);
  // An unknown id erases nothing and still counts as success.
  std::erase_if(cn.channels, [&](const Json& j) { return j.value("id", std::string()) == id; });
  reply(CommandResult());
}

void list_channels(const OpCall&, OpReply reply) {
  auto& cn = center();
  std::lock_guard<std::mutex> l(cn.m);
  reply(CommandResult(Json(cn.channels)));
}

// Ties a command name to a plain function pointer, which lets the whole table be constexpr.
struct NotificationRow {
  const char* command;
  void (*run)(const OpCall&, OpReply);
};

constexpr NotificationRow kNotificationRows[] = {
    {"is_permission_granted", is_permission_granted},
    {"request_permission", request_permission},
    {"permission_state", permission_state},
    {"check_permissions", permission_state},
    {"notify", notify},
    {"show", notify},
    {"batch", batch},
    {"get_pending", get_pending},
    {"cancel", cancel},
    {"get_active", get_active},
    {"remove_active", remove_active},
    {"register_action_types", register_action_types},
    {"register_listener", register_listener},
    {"create_channel", create_channel},
    {"delete_channel", delete_channel},
    {"list_channels", list_channels},
};

}  // namespace

Plugin notification_plugin() {
  Plugin p;
  p.name = "notification";
  // A new operation needs just its function and a row in the table. Two rows may share a function,
  // as "notify" and "show" do.
  for (const auto& row : kNotificationRows) p.operations[row.command] = row.run;
  return p;
}

}  // namespace orvanta::shell
