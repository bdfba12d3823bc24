#pragma once
// Renewing the session: one refresh at a time, and "session-ended" once per session when the
// service refuses the refresh token.
#include "app/core/expected.h"

namespace orvanta {

// Trades the refresh token for new tokens (POST "/auth/refresh"). Blocking.
Status refresh_session();

// Re-arms the once-only "session-ended" notice (a sign-in completed).
void clear_session_ended_sent();

}  // namespace orvanta
