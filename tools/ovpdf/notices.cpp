#include "tools/ovpdf/notices.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace ovpdf {

folaria::interpret::NoticeSink stderr_notices() {
  static const auto sink =
      std::make_shared<const folaria::interpret::NoticeSinkFn>([](const std::string& text) {
        static std::mutex lock;
        static std::set<std::string> seen;
        std::lock_guard<std::mutex> l(lock);
        if (seen.insert(text).second) std::fprintf(stderr, "ovpdf: warning: %s\n", text.c_str());
      });
  return sink;
}

}  // namespace ovpdf
