#pragma once
// The service client's control: the process-wide state and time limits that the product sets
// once and keeps, put back or changed here by whoever drives the client in a harness.
#include "app/api/browser_signin.h"
#include "app/api/http_client.h"

namespace orvanta::control {

// Back to the state before any init_api.
void reset_api_base();
// Replaces the limits for requests started afterwards.
void set_http_limits(const HttpLimits& limits);
// The time allowed for each browser sign-in round trip started afterwards.
void set_signin_time_limits(SigninTimeLimits limits);
// The token cache forgets what it holds and reads the keyring again on next use.
void reset_token_cache();

}  // namespace orvanta::control
