// What the windows of outside pages and the child views may load: main-frame navigations through
// their filters, new windows handed on and denied, downloads refused.
#include "app/shell/app_impl.h"

namespace orvanta::shell {

namespace {

// The address a navigation or new-window decision is about.
std::string navigation_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(a);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return uri ? uri : "";
}

// A child view: navigations through its filter, new windows handed on and denied, nothing
// downloaded.
gboolean decide_for_child(const ChildViewSettings& cs, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    std::string uri = navigation_uri(decision);
    webkit_policy_decision_ignore(decision);
    if (cs.on_new_window) cs.on_new_window(uri);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!cs.allow_navigation || cs.allow_navigation(navigation_uri(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      !webkit_response_policy_decision_is_mime_type_supported(
          WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A window of outside pages: main-frame loads through its filter, new windows handed on and
// denied, an error answer told as a failed load, responses that would become downloads refused.
gboolean decide_for_window(ViewRec* r, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (!r->on_new_window) return FALSE;
    std::string uri = navigation_uri(decision);
    webkit_policy_decision_ignore(decision);
    r->on_new_window(uri);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!r->allow_navigation) return FALSE;
    if (r->allow_navigation(navigation_uri(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && r->on_load_failed) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* resp = webkit_response_policy_decision_get_response(rd);
    const guint status = resp ? webkit_uri_response_get_status_code(resp) : 0;
    if (webkit_response_policy_decision_is_main_frame_main_resource(rd) && status >= 400) {
      webkit_policy_decision_ignore(decision);
      r->on_load_failed("the site answered with the error HTTP " + std::to_string(status));
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && r->refuse_downloads) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_ignore(decision);
      if (r->on_download_refused) r->on_download_refused();
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (auto c = impl->child_by_view.find(view); c != impl->child_by_view.end())
    return decide_for_child(c->second->settings, decision, type);
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end()) return FALSE;
  return decide_for_window(it->second, decision, type);
}

// Downloads that start anyway (a script's download link, say) are cancelled at once.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto it = impl->by_view.find(view);
  const bool refused = it != impl->by_view.end() && it->second->refuse_downloads;
  if (refused || impl->child_by_view.count(view)) webkit_download_cancel(download);
  if (refused && it->second->on_download_refused) it->second->on_download_refused();
}

}  // namespace orvanta::shell
