#include "tools/ovpdf/notices.h"

#include <cstdio>
#include <string>

namespace ovpdf {

folaria::interpret::NoticeSink stderr_notices() {
  static const auto sink = folaria::interpret::notice_sink_once(
      [](const std::string& text) { std::fprintf(stderr, "ovpdf: warning: %s\n", text.c_str()); });
  return sink;
}

}  // namespace ovpdf
