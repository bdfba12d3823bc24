// Child views: webviews laid over a rectangle of a window, without a bridge to the application.
#include "app/shell/app_impl.h"
#include "app/shell/main_thread.h"

namespace orvanta::shell {

namespace {

// Passes on only the start and the end of a load; the redirect and commit stages between them are
// dropped. The view pointer is the key to the record, so a view already taken out of child_by_view
// is ignored, as is one without on_load.
void on_child_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
  auto it = impl->child_by_view.find(view);
  if (it == impl->child_by_view.end() || !it->second->settings.on_load) return;
  // The URI can be null, so an empty string goes to the callback instead.
  const char* uri = webkit_web_view_get_uri(view);
  it->second->settings.on_load(
      ev == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished, uri ? uri : "");
}

void on_child_title(GObject* obj, GParamSpec*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* view = WEBKIT_WEB_VIEW(obj);
  auto it = impl->child_by_view.find(view);
  if (it == impl->child_by_view.end() || !it->second->settings.on_title) return;
  const char* t = webkit_web_view_get_title(view);
  it->second->settings.on_title(t ? t : "");
}

// Start alignment turns the two margins into an x, y offset from the overlay's top left corner;
// with the default fill alignment the view would stretch over the window. Fractions are cut off,
// so x = 10.9 gives a margin of 10.
void place_child(GtkWidget* w, double x, double y, double width, double height) {
  gtk_widget_set_halign(w, GTK_ALIGN_START);
  gtk_widget_set_valign(w, GTK_ALIGN_START);
  gtk_widget_set_margin_start(w, static_cast<int>(x));
  gtk_widget_set_margin_top(w, static_cast<int>(y));
  gtk_widget_set_size_request(w, static_cast<int>(width), static_cast<int>(height));
}

}  // namespace

Status App::add_child_view(std::string_view window_label, ChildViewSettings cs) {
  std::string wl(window_label);
  // The result has two layers: the outer one tells whether the call ran on the main thread, the
  // inner one is the Status of the body.
  auto r = run_on_main_sync([this, wl, cs = std::move(cs)]() -> Status {
    Impl& impl = *impl_;
    ViewRec* parent = impl.rec(wl);
    if (!parent || !parent->overlay) return Err("window not found");
    // The label is the key in children, so a second view under it would replace the first one's
    // record.
    if (impl.children.count(cs.label))
      return Err("a webview labelled " + cs.label + " already exists");
    auto child = std::make_unique<ChildRec>();
    child->label = cs.label;
    child->window_label = wl;
    child->settings = cs;
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, nullptr));
    child->widget = view;
    child->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_child_load_changed), &impl);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_child_title), &impl);
    place_child(view, cs.x, cs.y, cs.width, cs.height);
    gtk_overlay_add_overlay(GTK_OVERLAY(parent->overlay), view);
    // children owns the record and child_by_view only points to it, so both entries have to go
    // together, as close() does.
    impl.child_by_view[child->view] = child.get();
    // Taken before the move below, which leaves child null.
    ChildRec* raw = child.get();
    impl.children[cs.label] = std::move(child);
    // Loading comes after both maps are filled, so that the first load signal finds its record.
    webkit_web_view_load_uri(raw->view, cs.url.c_str());
    gtk_widget_show(view);
    return {};
  });
  if (!r) return Err(r.take_error());
  return std::move(*r);
}

// The handle keeps the label, not the record, so the view may close while a handle lives; its
// methods look the label up again. A failed main-thread call also gives nullopt.
std::optional<ChildView> App::child_view(std::string_view label) {
  std::string l(label);
  auto exists = run_on_main_sync([this, l] { return impl_->children.count(l) > 0; });
  if (!exists || !*exists) return std::nullopt;
  return ChildView(this, l);
}

namespace {
template <class F>
void with_child(App* app, const std::string& label, F fn) {
  // The label and fn are copied into the task, but app is a bare pointer that must still be alive
  // when it runs. A label no longer present makes the task do nothing.
  post_main([app, label, fn] {
    auto& children = app->impl().children;
    auto it = children.find(label);
    if (it != children.end()) fn(app->impl(), *it->second);
  });
}
}  // namespace

void ChildView::navigate(const std::string& url) const {
  with_child(app_, label_,
             [url](App::Impl&, ChildRec& c) { webkit_web_view_load_uri(c.view, url.c_str()); });
}
void ChildView::reload() const {
  with_child(app_, label_, [](App::Impl&, ChildRec& c) { webkit_web_view_reload(c.view); });
}
void ChildView::eval(const std::string& script) const {
  with_child(app_, label_, [script](App::Impl&, ChildRec& c) {
    // The length is passed, so the script need not end at its first zero byte. With no callback
    // given, the script's result and errors go nowhere.
    webkit_web_view_evaluate_javascript(c.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}
void ChildView::set_bounds(double x, double y, double width, double height) const {
  with_child(app_, label_,
             [=](App::Impl&, ChildRec& c) { place_child(c.widget, x, y, width, height); });
}
void ChildView::show() const {
  with_child(app_, label_, [](App::Impl&, ChildRec& c) { gtk_widget_show(c.widget); });
}
void ChildView::hide() const {
  with_child(app_, label_, [](App::Impl&, ChildRec& c) { gtk_widget_hide(c.widget); });
}
void ChildView::close() const {
  // Both map entries go before the widget is destroyed, so a signal raised during destruction
  // finds no record.
  with_child(app_, label_, [l = label_](App::Impl& impl, ChildRec& c) {
    impl.child_by_view.erase(c.view);
    GtkWidget* w = c.widget;
    impl.children.erase(l);  // c is gone from here on
    gtk_widget_destroy(w);
  });
}
// Has a value to return, so it waits for the main thread and, unlike the posted calls, reports a
// missing view as an error. A view without a URI gives an empty string.
Result<std::string> ChildView::url() const {
  App* app = app_;
  std::string l = label_;
  auto r = run_on_main_sync([app, l]() -> Result<std::string> {
    auto& children = app->impl().children;
    auto it = children.find(l);
    if (it == children.end()) return Err("webview not found");
    const char* u = webkit_web_view_get_uri(it->second->view);
    return std::string(u ? u : "");
  });
  if (!r) return Err(r.take_error());
  return std::move(*r);
}
}  // namespace orvanta::shell
