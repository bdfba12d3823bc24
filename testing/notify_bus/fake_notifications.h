#pragma once
// The desktop's notification service as a test sees it: a python3-dbus program owning
// org.freedesktop.Notifications on a given session bus, recording every Notify call.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process/process.h"

namespace orvanta::testing {

class FakeNotifications {
 public:
  FakeNotifications() = default;
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;
  ~FakeNotifications();

  // Starts it on the bus at `bus_address`; false with the reason when it cannot run.
  bool start(const std::string& bus_address, std::string& why);
  // The Notify calls so far, oldest first: {"app", "summary", "body"}.
  std::vector<nlohmann::json> shown() const;
  void clear();

 private:
  TempDir dir_{"ov-notify"};
  Child child_;
};

}  // namespace orvanta::testing
