/*
 * Runs a Python script as a child process on the given bus and reads back what it recorded. The
 * two sides share one file, shown.jsonl, with one JSON value per line. A test calls start first,
 * since the script is given that path there.
 */
#include "testing/notify_bus/fake_notifications.h"

#include <filesystem>
#include <fstream>

namespace orvanta::testing {

FakeNotifications::~FakeNotifications() {
  if (child_.pid() > 0) child_.kill_now();
}

bool FakeNotifications::start(const std::string& bus_address, std::string& why) {
  const char* python = "/usr/bin/python3";
  // Trying the imports first reports a missing module at once, not after the 20-second wait below.
  if (run_process({python, "-c", "import dbus, gi"}).status != 0) {
    why = "python3-dbus is not installed";
    return false;
  }
  if (!child_.start({python, OV_FAKE_NOTIFICATIONS_SCRIPT, (dir_ / "shown.jsonl").string()},
                    {{"DBUS_SESSION_BUS_ADDRESS", bus_address}}, dir_.path(), "fake-notify")) {
    why = "the fake notification service did not start";
    return false;
  }
  if (!wait_until([&] { return child_.stdout_text().find("ready") != std::string::npos; },
                  std::chrono::seconds(20))) {
    why = "the fake notification service did not come up: " + child_.stderr_text();
    return false;
  }
  return true;
}

std::vector<nlohmann::json> FakeNotifications::shown() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "shown.jsonl");
  std::string line;
  // With exceptions off, a malformed line becomes a discarded JSON value in the result.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

void FakeNotifications::clear() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "shown.jsonl", ec);
}

}  // namespace orvanta::testing
