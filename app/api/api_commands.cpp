/*
 * Implements the account commands the UI calls by name, from signing in and up to deleting the
 * account. Each handler reads its arguments, talks to the service and converts the outcome into a
 * CommandResult. Commands that end in a session go through handle_auth_response or a browser flow,
 * while the others pass on the service's JSON or report bare success. The commands that end a
 * session differ in one important way: whether a failure at the service stops the local tokens and
 * data from being removed.
 */
#include "app/api/api_commands.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "app/api/account.h"
#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/browser_signin.h"
#include "app/api/data_scope.h"
#include "app/api/loopback.h"
#include "app/api/request_helpers.h"
#include "app/api/token_store.h"
#include "app/core/log.h"
#include "app/core/runtime.h"

namespace orvanta {
namespace {

CommandResult from(Result<Json> r) {
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult(std::move(*r));
}

CommandResult from_user(Result<ApiUser> r) {
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult(api_user_json(*r));
}

CommandResult from_status(Status s) {
  // Success carries no value, so the caller learns only that the step went through.
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult();
}

// Runs one step whose outcome is not the command's: an exception inside it is dropped too.
template <class F>
void best_effort(F&& step) {
  try {
    step();
  } catch (...) {
  }
}

// POST with a body and no token; a 2xx answer is success whatever it holds.
Status post_expecting_2xx(std::string_view path, const Json& body) {
  auto answer = api_request(HttpMethod::Post, path, body, /*with_token=*/false);
  if (!answer) return Err(answer.take_error());
  auto checked = check_api_response(answer->status, std::move(answer->body));
  if (!checked) return Err(checked.take_error());
  return {};
}

void local_sign_out() {
  // Each step has its own guard, so an exception while clearing the tokens does not skip the wipe
  // of the local data. Returned failures are dropped as well, which is why the callers report
  // success afterwards.
  best_effort([] { (void)clear_tokens(); });
  best_effort([] { (void)wipe_local_data(); });
}

void add_device(Json& body, const std::optional<Json>& device) {
  // Without a device the key is left out of the body altogether; it is not sent as null.
  if (device) body["device"] = *device;
}

CommandResult sign_in(const CommandArgs& args) {
  OV_ARG(identifier, args.required<std::string>("identifier"));
  OV_ARG(password, args.required<std::string>("password"));
  OV_ARG(device, args.optional<Json>("device"));
  Json body = {{"identifier", identifier}, {"password", password}};
  add_device(body, device);
  return from_user(handle_auth_response("/auth/sign-in", body));
}

CommandResult verify_email(const CommandArgs& args) {
  OV_ARG(email, args.required<std::string>("email"));
  OV_ARG(code, args.required<std::string>("code"));
  OV_ARG(device, args.optional<Json>("device"));
  Json body = {{"email", email}, {"code", code}};
  add_device(body, device);
  return from_user(handle_auth_response("/auth/verify-email", body));
}

CommandResult sign_up(const CommandArgs& args) {
  OV_ARG(username, args.required<std::string>("username"));
  OV_ARG(email, args.required<std::string>("email"));
  OV_ARG(password, args.required<std::string>("password"));
  Json body = auth_body_extras({{"username", username}, {"email", email}, {"password", password}});
  // Signing up stores no tokens and switches no scope here: the answer goes to the UI as JSON. The
  // session starts with a command that uses handle_auth_response, such as verify_email.
  return from(api_call_json(HttpMethod::Post, "/auth/sign-up", body, /*with_token=*/false));
}

CommandResult check_username(const CommandArgs& args) {
  OV_ARG(username, args.required<std::string>("username"));
  Json body = {{"username", username}};
  return from(
      api_call_json(HttpMethod::Post, "/auth/username-available", body, /*with_token=*/false));
}

CommandResult request_password_reset(const CommandArgs& args) {
  OV_ARG(email, args.required<std::string>("email"));
  return from_status(post_expecting_2xx("/auth/password/forgot", Json{{"email", email}}));
}

CommandResult verify_reset_code(const CommandArgs& args) {
  OV_ARG(email, args.required<std::string>("email"));
  OV_ARG(code, args.required<std::string>("code"));
  Json body = {{"email", email}, {"code", code}};
  // The answer is handed on as it is and no session starts; reset_password is the step that takes
  // a resetToken and signs the user in.
  return from(
      api_call_json(HttpMethod::Post, "/auth/password/verify-code", body, /*with_token=*/false));
}

CommandResult reset_password(const CommandArgs& args) {
  OV_ARG(email, args.required<std::string>("email"));
  OV_ARG(reset_token, args.required<std::string>("resetToken"));
  OV_ARG(new_password, args.required<std::string>("newPassword"));
  OV_ARG(device, args.optional<Json>("device"));
  Json body = {{"email", email}, {"resetToken", reset_token}, {"newPassword", new_password}};
  add_device(body, device);
  // A successful reset is also a sign-in: the answer must hold both tokens and the user, and the
  // data scope switches to that user.
  return from_user(handle_auth_response("/auth/password/reset", body));
}

CommandResult resend_code(const CommandArgs& args) {
  OV_ARG(email, args.required<std::string>("email"));
  return from_status(post_expecting_2xx("/auth/resend-code", Json{{"email", email}}));
}

CommandResult sign_out(const CommandArgs&) {
  // The request goes out before the local cleanup because it carries the access token that
  // local_sign_out removes. Its outcome is ignored, so signing out also works offline or when the
  // service answers with an error.
  best_effort([] {
    auto answer = api_request(HttpMethod::Post, "/auth/sign-out", std::nullopt, true);
    if (answer) (void)check_api_response(answer->status, std::move(answer->body));
  });
  local_sign_out();
  return CommandResult();
}

CommandResult sign_out_all(const CommandArgs&) {
  // Unlike sign_out, this needs the service's agreement: a network failure or a status outside 2xx
  // returns early and leaves the tokens and local data in place, so the user can try again.
  auto answer = api_request(HttpMethod::Post, "/auth/sign-out-all", std::nullopt, true);
  if (!answer) return CommandResult::error(answer.take_error());
  auto checked = check_api_response(answer->status, std::move(answer->body));
  if (!checked) return CommandResult::error(checked.take_error());
  local_sign_out();
  return CommandResult();
}

CommandResult delete_account(const CommandArgs& args) {
  OV_ARG(confirmed, args.optional<bool>("confirmedOnWeb"));
  const bool confirmed_on_web = confirmed.value_or(false);
  auto answer = api_request(HttpMethod::Delete, "/auth/account", std::nullopt, true);
  if (!answer) return CommandResult::error(answer.take_error());
  const std::uint16_t s = answer->status;
  // Decides whether the account counts as gone, since the local data is wiped on that basis. A 404
  // is accepted like a 2xx. A 401 or 403 is accepted only when the caller says the deletion was
  // confirmed on the web: with confirmedOnWeb missing, a 401 returns an error and keeps the data,
  // with true it leads to the wipe. A 500 is an error in both cases.
  bool agreed = (s >= 200 && s <= 299) || s == 404 || (confirmed_on_web && (s == 401 || s == 403));
  if (!agreed) {
    // Taking the error without a check is valid here: every 2xx status has already been accepted,
    // so check_api_response can only return a failure.
    return CommandResult::error(check_api_response(s, std::move(answer->body)).take_error());
  }
  local_sign_out();
  return CommandResult();
}

CommandResult clear_session(const CommandArgs&) {
  // Drops the tokens only. No request is made and the local data stays, unlike in sign_out.
  best_effort([] { (void)clear_tokens(); });
  return CommandResult();
}

CommandResult has_session(const CommandArgs&) {
  // Looks for a stored refresh token and asks nobody whether it still works, so true does not
  // prove that the service will accept it.
  return CommandResult(Json(refresh_token().has_value()));
}

CommandResult me(const CommandArgs&) {
  auto answer = api_request(HttpMethod::Get, "/auth/me", std::nullopt, true);
  if (!answer) return CommandResult::error(answer.take_error());
  auto checked = check_api_response(answer->status, std::move(answer->body));
  if (!checked) return CommandResult::error(checked.take_error());
  auto user = decode_api_user(*checked);
  if (!user) return CommandResult::error(user.take_error());
  // A failed switch is logged and the user is still returned. Here the tokens were already in use,
  // whereas handle_auth_response has just stored new ones and takes them back.
  if (auto s = switch_data_scope(user->id); !s) logf("db", "scope switch failed: {}", s.error());
  return CommandResult(api_user_json(*user));
}

// Runs a browser flow and brings the main window forward however it ended.
template <class F>
CommandResult with_window_raised(const TaskContext& task, F&& flow) {
  CommandResult r;
  // The exception is turned into an error result here because letting it pass would skip
  // show_main_window below and leave the user in the browser.
  try {
    r = from_user(flow());
  } catch (...) {
    r = CommandResult::error(task_failure_text(task, std::current_exception()));
  }
  show_main_window();
  return r;
}

CommandResult google_sign_in(const CommandArgs& args) {
  OV_ARG(client_id, args.required<std::string>("clientId"));
  OV_ARG(client_secret, args.optional<std::string>("clientSecret"));
  OV_ARG(device, args.optional<Json>("device"));
  // Capturing by reference is fine because with_window_raised runs the flow to its end before it
  // returns, while these arguments still exist.
  return with_window_raised(args.task(),
                            [&] { return google_sign_in_flow(client_id, client_secret, device); });
}

CommandResult apple_sign_in(const CommandArgs& args) {
  OV_ARG(service_id, args.required<std::string>("serviceId"));
  OV_ARG(redirect_uri, args.required<std::string>("redirectUri"));
  OV_ARG(device, args.optional<Json>("device"));
  return with_window_raised(args.task(),
                            [&] { return apple_sign_in_flow(service_id, redirect_uri, device); });
}

}  // namespace

void bind_api_commands(CommandBinder& b) {
  // The strings are the names callers use, so changing one breaks its callers, while the functions
  // behind them can be renamed freely.
  b.bind("sign_in", &sign_in);
  b.bind("sign_up", &sign_up);
  b.bind("verify_email", &verify_email);
  b.bind("check_username", &check_username);
  b.bind("request_password_reset", &request_password_reset);
  b.bind("verify_reset_code", &verify_reset_code);
  b.bind("reset_password", &reset_password);
  b.bind("resend_code", &resend_code);
  b.bind("sign_out", &sign_out);
  b.bind("sign_out_all", &sign_out_all);
  b.bind("delete_account", &delete_account);
  b.bind("clear_session", &clear_session);
  b.bind("has_session", &has_session);
  b.bind("me", &me);
  b.bind("google_sign_in", &google_sign_in);
  b.bind("apple_sign_in", &apple_sign_in);
}

}  // namespace orvanta
