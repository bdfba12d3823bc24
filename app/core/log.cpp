/*
 * Builds the whole line in memory first, then writes it in one call.
 */
#include "app/core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvanta {

void log_line(std::string_view area, std::string_view message) {
  std::string line;
  // The 4 covers the two brackets, the space and the newline.
  line.reserve(area.size() + message.size() + 4);
  line += '[';
  line += area;
  line += "] ";
  line += message;
  line += '\n';
  static std::mutex m;  // keeps lines from different threads whole
  std::lock_guard<std::mutex> g(m);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace orvanta
