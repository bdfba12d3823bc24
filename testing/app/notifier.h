#pragma once
// A desktop notifier that only records, and fresh message ids for tests that share the
// process-wide list of handled ids.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/notifications/messages.h"

namespace orvanta::notifications::testutil {

class RecordingNotifier final : public DesktopNotifier {
 public:
  void show(const std::string& title, const std::string& body) override {
    std::lock_guard l(m_);
    shown_.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard l(m_);
    return shown_;
  }
  PermissionState permission_state() override { return answer; }
  PermissionState request_permission() override {
    ++requests;
    return answer;
  }
  // What the permission query and request answer.
  std::atomic<PermissionState> answer{PermissionState::Granted};
  std::atomic<int> requests{0};

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// Ids no other test of the process has used.
inline std::int64_t fresh_id() {
  static std::atomic<std::int64_t> next{1'000'000};
  return next += 1000;
}

}  // namespace orvanta::notifications::testutil
