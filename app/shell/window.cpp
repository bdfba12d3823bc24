// The app's windows: each a GTK window around one webview with the bridge and the page scripts,
// its signals, and the Window operations, posted to the main thread.
#include <nlohmann/json.hpp>

#include "app/core/log.h"
#include "app/shell/app_impl.h"
#include "app/shell/main_thread.h"
#include "app/shell/scripts.h"

namespace orvanta::shell {

// Stores the view's id rather than a pointer to its record, so that a signal arriving after the
// record is gone finds nothing instead of freed memory.
void tag_view(GObject* object, App::Impl* impl, std::uint64_t view_id) {
  g_object_set_data(object, "ov-impl", impl);
  g_object_set_data(object, "ov-view-id",
                    reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(view_id)));
}

// Returns null both for an object without a tag and for a view already destroyed; impl is set in
// the second case, so callers test the returned record.
ViewRec* tagged_view(GObject* object, App::Impl*& impl) {
  impl = static_cast<App::Impl*>(g_object_get_data(object, "ov-impl"));
  auto id = static_cast<std::uint64_t>(
      reinterpret_cast<std::uintptr_t>(g_object_get_data(object, "ov-view-id")));
  if (!impl) return nullptr;
  auto it = impl->by_id.find(id);
  return it == impl->by_id.end() ? nullptr : it->second;
}

namespace {

// The signal name below spells this name out again as its detail; the two must change together or
// no message arrives.
constexpr const char* kIpcHandlerName = "orvantaIpc";
// The signal of the handler's messages, named for it.
constexpr const char* kIpcMessageSignal = "script-message-received::orvantaIpc";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // Of WebKit's load events only these two matter: committed resets what belonged to the old page,
  // and both are reported to the page-load listener.
  if (ev != WEBKIT_LOAD_COMMITTED && ev != WEBKIT_LOAD_FINISHED) return;
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end()) return;
  if (ev == WEBKIT_LOAD_COMMITTED) {
    if (it->second->on_page_answered) it->second->on_page_answered();
    it->second->listened.clear();  // a new page listens anew
    // A new page may be in a new web process, which maps none of the old blocks: it starts
    // with a pool of its own (requests still out keep their blocks until answered).
    it->second->blocks = std::make_shared<BodyBlocks>();
  }
  if (!impl->page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  impl->page_load(*impl->app, it->second->label, uri ? uri : "",
                  ev == WEBKIT_LOAD_COMMITTED ? PageLoadKind::Started : PageLoadKind::Finished);
}

// TRUE stops GTK's default handling, which would destroy the window; FALSE lets it go on, and the
// records are then cleared in on_window_destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<ViewRec*>(data);
  if (rec->close_listener && rec->close_listener()) return TRUE;  // refused
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* rec = static_cast<ViewRec*>(data);
  rec->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  rec->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Unlike the two flags above, this one changes only when the event says that state changed.
  // create_window fills it from the settings, and an event about something else must not overwrite
  // that.
  if (ev->changed_mask & GDK_WINDOW_STATE_ABOVE)
    rec->above = (ev->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  return FALSE;
}

// Forgets a window however it was destroyed. GTK may emit "destroy" more than once for a widget;
// the second time the id is no longer found and nothing happens.
void on_window_destroy(GtkWidget*, gpointer data) {
  App::Impl* impl = nullptr;
  ViewRec* r = tagged_view(G_OBJECT(data), impl);
  if (!r) return;
  // Moved out first, because the record that holds the callback is freed before the callback runs.
  auto gone = std::move(r->on_destroyed);
  impl->by_view.erase(r->view);
  impl->queued_answers.erase(r->id);
  impl->by_id.erase(r->id);
  // This map owns the record, so it is erased last: the erasures above still read their keys from
  // it.
  impl->views.erase(r->label);
  // Runs after all the maps have let go of the window, so the callback can already create another
  // with the same label.
  if (gone) gone();
}

// A main-frame load of a window of outside pages that failed, in our words. Loads that our own
// policy stopped (a refused address, a download) are told elsewhere and not here.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error,
                        gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end() || !it->second->on_load_failed || !error) return FALSE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR)
    return FALSE;
  it->second->on_load_failed("the site could not be reached");
  return FALSE;
}

gboolean on_load_failed_tls(WebKitWebView* view, gchar*, GTlsCertificate*, GTlsCertificateFlags,
                            gpointer data) {
  // Certificate errors arrive by this signal of their own, so they can be told in other words than
  // a plain network failure. The handler only reports and makes no exception for the certificate.
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end() || !it->second->on_load_failed) return FALSE;
  it->second->on_load_failed("the site's secure connection could not be trusted");
  return FALSE;
}

// The engine's switch for a hidden page's timers, found by its name.
void keep_timers_when_hidden(WebKitSettings* settings) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  // An engine that does not list the feature leaves the settings as they were, without an error.
  for (gsize i = 0, n = webkit_feature_list_get_length(all); i < n; ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "HiddenPageDOMTimerThrottling") == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(all);
}

// Null for anything but a 32 by 32 RGBA image (4096 bytes); new_window then sets no icon.
GdkPixbuf* icon_pixbuf(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != 32 * 32 * 4) return nullptr;
  // The pixbuf does not copy its pixels and the window keeps the pixbuf, so the bytes are copied
  // to the heap and freed by the pixbuf's destroy notify.
  auto* copy = new Bytes(rgba.begin(), rgba.end());
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
      [](guchar*, gpointer p) { delete static_cast<Bytes*>(p); }, copy);
}

// The top-level window of a window's settings.
GtkWidget* new_window(GtkApplication* gapp, const WindowSettings& s,
                      std::span<const std::uint8_t> icon_rgba) {
  GtkWidget* win = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), s.width, s.height);
  gtk_window_set_resizable(GTK_WINDOW(win), s.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), s.decorations);
  gtk_window_set_deletable(GTK_WINDOW(win), s.closable);
  gtk_window_set_keep_above(GTK_WINDOW(win), s.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(win), s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), s.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(win), s.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), s.focus);
  if (s.min_size || s.max_size) {
    GdkGeometry g{};
    // GTK reads only the fields whose flag is in the mask. With a minimum alone, the maximum stays
    // 0 by 0 in the struct and is ignored rather than taken as a limit.
    int mask = 0;
    if (s.min_size) {
      g.min_width = s.min_size->first;
      g.min_height = s.min_size->second;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (s.max_size) {
      g.max_width = s.max_size->first;
      g.max_height = s.max_size->second;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, static_cast<GdkWindowHints>(mask));
  }
  if (GdkPixbuf* icon = icon_pixbuf(icon_rgba)) {
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    // The window holds its own reference to the icon, so the one from icon_pixbuf is given up
    // here.
    g_object_unref(icon);
  }

  return win;
}

// The page's scripts: the bridge's relay in a world of its own, then the page scripts and the
// window's own, and the bridge's message handler for the view with this id.
WebKitUserContentManager* new_user_content(App::Impl* impl, const WindowSettings& s,
                                           std::uint64_t view_id) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string relay = bridge_relay_script();
  // A script world has JavaScript globals of its own: the relay shares the document with the
  // page's scripts but not its variables, so the page cannot see or replace them.
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, relay_script);
  webkit_user_script_unref(relay_script);
  WebKitUserScript* script =
      webkit_user_script_new(impl->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // These are added after the shared page script and, like it, run in the page's own world and in
  // the top frame only; embedded frames get neither.
  for (const auto& extra : s.init_scripts) {
    WebKitUserScript* us =
        webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  tag_view(G_OBJECT(ucm), impl, view_id);
  // Connected before the handler is registered, so that no message can come in between and be
  // missed. The manager is passed as the data because it carries the tag just set.
  g_signal_connect(ucm, kIpcMessageSignal, G_CALLBACK(on_script_message), ucm);
  // Registered in the bridge's world only: the page's own scripts do not see this handler and
  // reach it only through what the relay lets by.
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, kIpcHandlerName,
                                                                       kBridgeWorld);

  // The caller receives the only reference; new_web_view takes it over.
  return ucm;
}

WebKitWebView* new_web_view(WebKitWebContext* web_context, WebKitUserContentManager* ucm,
                            const WindowSettings& s) {
  // The context and the content manager can be given only at construction, hence the direct
  // g_object_new.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, nullptr));
  // The view now holds its own reference to the manager, so the one passed in is released and the
  // manager goes away with the view.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
#ifdef NDEBUG
  const bool devtools_default = false;
#else
  const bool devtools_default = true;
#endif
  // An explicit setting wins in both kinds of build; the default counts only when the window's
  // settings say nothing.
  webkit_settings_set_enable_developer_extras(settings, s.devtools.value_or(devtools_default));
  webkit_settings_set_enable_javascript(settings, s.javascript);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (s.timers_run_hidden) keep_timers_when_hidden(settings);

  return WEBKIT_WEB_VIEW(view);
}

// The window's and its view's signals, and the page in an overlay (so that child views can lie
// over it) below the menu bar's place.
void connect_and_lay_out(App::Impl* impl, ViewRec* rec) {
  GtkWidget* win = rec->window;
  GtkWidget* view = GTK_WIDGET(rec->view);
  // The view's handlers get the Impl and those shown here look the record up by view, so an event
  // for a view already forgotten is dropped.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), impl);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), impl);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls), impl);
  // These two receive the record itself. Its address holds because create_window moves only the
  // unique_ptr into the map, not the record.
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), rec);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), rec);
  tag_view(G_OBJECT(win), impl, rec->id);
  // The window is its own data here: the handler goes through the tag, which still answers when
  // the record has been erased.
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), win);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and expanding, so that something packed later from the start lands above
  // the page and takes only its own height.
  gtk_box_pack_end(GTK_BOX(box), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  // create_window shows only the top-level widget, and showing a parent does not show its
  // children, so each inner widget is shown here.
  gtk_widget_show(overlay);
  gtk_widget_show(box);
  rec->overlay = overlay;
  rec->box = box;
  gtk_widget_show(view);
}

}  // namespace

// Builds the window, enters it in the three maps and only then starts the load. It touches GTK and
// the maps without a lock, so it must run on the main thread; App::create_window takes it there.
Status App::Impl::create_window(const WindowSettings& s) {
  // Checked before anything is built, so a refused duplicate leaves no widget behind and uses up
  // no view id.
  if (views.count(s.label)) return Err("a window labelled " + s.label + " already exists");
  auto rec = std::make_unique<ViewRec>();
  rec->id = next_view_id++;
  rec->label = s.label;
  rec->window_label = s.label;
  // The starting value; on_window_state corrects it when the window manager reports a change.
  rec->above = s.always_on_top;
  GtkWidget* win = new_window(gapp, s, app->ctx_.default_window_icon);
  WebKitWebView* web_view = new_web_view(web_context, new_user_content(this, s, rec->id), s);

  rec->window = win;
  rec->view = web_view;
  rec->allow_navigation = s.allow_navigation;
  rec->on_new_window = s.on_new_window;
  rec->refuse_downloads = s.refuse_downloads;
  rec->on_download_refused = s.on_download_refused;
  rec->on_page_answered = s.on_page_answered;
  rec->on_load_failed = s.on_load_failed;
  rec->on_destroyed = s.on_destroyed;
  connect_and_lay_out(this, rec.get());

  ViewRec* raw = rec.get();
  // The lookups by view and by id hold plain pointers; the map by label is the owner. All three
  // must be filled before the load below, whose events are looked up by view.
  by_view[raw->view] = raw;
  by_id[raw->id] = raw;
  views[raw->label] = std::move(rec);

  // A page with a scheme is loaded as it is; any other is a path on the app's origin, with one
  // leading slash dropped so that it is not doubled. Both "study" and "/study" give the origin
  // plus "/study", and an empty page gives the origin plus "/".
  std::string url = s.page.find("://") != std::string::npos
                        ? s.page
                        : std::string(kAppOrigin) + "/" +
                              (s.page.empty() || s.page[0] != '/' ? s.page : s.page.substr(1));
  webkit_web_view_load_uri(raw->view, url.c_str());
  // Asked for before the window is shown, so that it need not appear at its normal size first.
  if (s.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  if (s.visible) {
    gtk_widget_show(win);
  } else {
    // A hidden window still lays its page out at its size, so that the page's scripts see a
    // real viewport (scrolling, lazy loading) before it is ever shown.
    gtk_widget_realize(win);
    // No window manager sizes a window that is not shown, so the size from the settings is
    // allocated by hand.
    GtkAllocation a{0, 0, s.width, s.height};
    gtk_widget_size_allocate(win, &a);
  }
  return {};
}

void App::Impl::create_configured_windows() {
  for (const auto& w : app->ctx_.config.windows) {
    if (!w.create_at_start) continue;
    // A window that cannot be created is logged and the others are still tried.
    if (auto s = create_window(w); !s) logf("shell", "window {}: {}", w.label, s.error());
  }
}

// The returned handle holds only the app and the label. Each operation looks the label up again,
// so a handle may outlive its window, and it reaches a later window that takes the same label.
std::optional<Window> App::window(std::string_view label) {
  std::string l(label);
  auto exists = run_on_main_sync([this, l] { return impl_->rec(l) != nullptr; });
  // A failed call to the main thread and an unknown label look the same to the caller.
  if (!exists || !*exists) return std::nullopt;
  return Window(this, l);
}

Result<int> App::scale_factor(std::string_view window_label) {
  std::string l(window_label);
  auto r = run_on_main_sync([this, l]() -> Result<int> {
    ViewRec* rec = impl_->rec(l);
    if (!rec) return Err("window not found");
    return gtk_widget_get_scale_factor(rec->window);
  });
  // The outer error says that the main thread could not be asked; "window not found" comes from
  // the inner result.
  if (!r) return Err(r.take_error());
  return std::move(*r);
}

Status App::create_window(const WindowSettings& settings) {
  // The settings are copied into the closure, so the caller's object is not touched from the main
  // thread.
  auto r = run_on_main_sync([this, settings] { return impl_->create_window(settings); });
  if (!r) return Err(r.error());
  return *r;
}

// Like the other posted operations below, this returns without a result: the label is looked up
// when the task runs, and a window gone by then is skipped silently.
void Window::show() const {
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) {
      gtk_widget_show(r->window);
    }
  });
}
void Window::hide() const {
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) gtk_widget_hide(r->window);
  });
}
void Window::unminimize() const {
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) gtk_window_deiconify(GTK_WINDOW(r->window));
  });
}
// Destroys the window directly. GTK sends no "delete-event" for that, so the close listener is not
// asked and cannot refuse; on_window_destroy still clears the records.
void Window::close() const {
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) gtk_widget_destroy(r->window);
  });
}

// The address is loaded as given; a bare path is not joined to the app's origin as it is in
// create_window.
void Window::navigate(const std::string& url) const {
  post_main([app = app_, l = label_, url] {
    if (ViewRec* r = app->impl().rec(l)) webkit_web_view_load_uri(r->view, url.c_str());
  });
}

void Window::set_title(const std::string& title) const {
  post_main([app = app_, l = label_, title] {
    if (ViewRec* r = app->impl().rec(l)) gtk_window_set_title(GTK_WINDOW(r->window), title.c_str());
  });
}

void Window::focus() const {
  post_main([app = app_, l = label_] {
    ViewRec* r = app->impl().rec(l);
    // Presenting a hidden window would also show it, so focus leaves hidden windows alone.
    if (!r || !gtk_widget_get_visible(r->window)) return;
    gtk_window_present(GTK_WINDOW(r->window));
  });
}
void Window::leave_fullscreen() const {
  post_main([app = app_, l = label_] {
    // Only a request to the window manager: the record's flag changes when the state event
    // arrives, so is_fullscreen may still say true shortly after.
    if (ViewRec* r = app->impl().rec(l)) gtk_window_unfullscreen(GTK_WINDOW(r->window));
  });
}
// Waits for the main thread's answer. A hidden window gives false, while one that no longer exists
// gives an error.
Result<bool> Window::is_visible() const {
  auto r = run_on_main_sync([app = app_, l = label_]() -> Result<bool> {
    ViewRec* r = app->impl().rec(l);
    if (!r) return Err("the window is gone");
    return static_cast<bool>(gtk_widget_get_visible(r->window));
  });
  if (!r) return Err(r.error());
  return *r;
}
Result<bool> Window::is_fullscreen() const {
  auto r = run_on_main_sync([app = app_, l = label_]() -> Result<bool> {
    ViewRec* r = app->impl().rec(l);
    if (!r) return Err("the window is gone");
    // The state last reported by the window manager, kept by on_window_state, not a fresh question
    // to GTK.
    return r->fullscreen;
  });
  if (!r) return Err(r.error());
  return *r;
}
// The listener returns true to refuse the close, and it is called on the main thread. A window has
// one listener: a new one replaces the last, and an empty function removes it.
void Window::on_close_requested(std::function<bool()> listener) const {
  // Shared, so that copying the posted task copies a pointer and not the listener with all it has
  // captured.
  auto shared = std::make_shared<std::function<bool()>>(std::move(listener));
  post_main([app = app_, l = label_, shared] {
    if (ViewRec* r = app->impl().rec(l)) r->close_listener = *shared;
  });
}
}  // namespace orvanta::shell
