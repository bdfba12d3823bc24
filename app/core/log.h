#pragma once
// Diagnostics: one line on standard error that begins with the area tag, e.g. "[db] ...".
// Never pass a token, password or secret.
#include <fmt/core.h>

#include <string_view>

namespace orvanta {

void log_line(std::string_view area, std::string_view message);

template <class... A>
void logf(std::string_view area, fmt::format_string<A...> f, A&&... args) {
  log_line(area, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace orvanta
