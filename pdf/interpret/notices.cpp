/*
 * Wraps a notice sink so that each distinct text is passed on once, even when several threads
 * share the returned sink.
 */
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pdf/interpret/font_settings.h"

namespace folaria::interpret {

NoticeSink notice_sink_once(NoticeSinkFn out) {
  struct Said {
    std::mutex lock;
    std::set<std::string> texts;
  };
  auto said = std::make_shared<Said>();
  return std::make_shared<const NoticeSinkFn>(
      [said, out = std::move(out)](const std::string& text) {
        {
          std::lock_guard<std::mutex> l(said->lock);
          if (!said->texts.insert(text).second) return;
        }
        // Runs with the lock released, so out may itself report a notice without deadlock.
        out(text);
      });
}

}  // namespace folaria::interpret
