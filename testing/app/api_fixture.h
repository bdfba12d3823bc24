/*
 * Points the client's process-wide state at test doubles before each test and lets the test
 * inspect what the client did. SetUp swaps in a new keyring, clears what the previous test left in
 * memory, then sets the API base, the HTTP limits and the data root. The keyring and the event
 * recorder lock inside their methods, so client threads may call them during a test; the command
 * caller has no lock. Since that state belongs to the process, two of these tests cannot run side
 * by side in one process.
 */
#pragma once
// Shared set-up of the client's tests: a fake study service as the API base, an in-memory
// keyring, a fresh data root, and a recorder of UI events. service_fixture.h adds the database.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/api/api_base.h"
#include "app/api/api_control.h"
#include "app/api/http_client.h"
#include "app/api/session_refresh.h"
#include "app/api/token_store.h"
#include "app/core/app_handle.h"
#include "app/core/command_args.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "testing/fake_service/fake_service.h"
#include "testing/process/process.h"

namespace orvanta::testutil {

using testing::FakeService;
using testing::RecordedRequest;
using testing::Reply;

// The methods lock, but the public fields do not: touch them directly only while no client thread
// uses the keyring. get and put are the test's own way in; they leave the counters alone and
// ignore the failure settings.
class MemoryKeyring final : public KeyringBackend {
 public:
  std::optional<std::string> read(std::string_view user) override {
    std::lock_guard l(m_);
    ++reads;
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  Status write(std::string_view user, std::string_view secret) override {
    std::lock_guard l(m_);
    // A refused write leaves the earlier entry for that user in place.
    if (fail_writes_for == user) return Err("keyring write refused");
    entries[std::string(user)] = std::string(secret);
    return {};
  }
  Status remove(std::string_view user) override {
    std::lock_guard l(m_);
    // Attempts are counted, failed ones too. With failing_removes at 2, the first two calls fail
    // and keep the entry, the third erases it, and removes ends at 3.
    ++removes;
    if (failing_removes > 0) {
      --failing_removes;
      return Err("keyring is locked");
    }
    // Removing a user who has no entry succeeds as well.
    entries.erase(std::string(user));
    return {};
  }
  std::optional<std::string> get(const std::string& user) {
    std::lock_guard l(m_);
    auto it = entries.find(user);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& user, const std::string& v) {
    std::lock_guard l(m_);
    entries[user] = v;
  }

  std::map<std::string, std::string> entries;
  std::string fail_writes_for;
  int failing_removes = 0;
  int reads = 0;
  int removes = 0;

 private:
  std::mutex m_;
};

class RecordingHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(m_);
    events.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override {
    // The target window is not recorded. emit takes the lock itself, so locking here too would
    // deadlock on the non-recursive mutex.
    emit(event, payload);
  }
  void show_main_window() override { ++shown; }
  void reset() {
    std::lock_guard l(m_);
    events.clear();
    shown = 0;
  }
  size_t count(const std::string& name) {
    std::lock_guard l(m_);
    size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
  std::vector<std::pair<std::string, Json>> events;
  std::atomic<int> shown{0};

 private:
  std::mutex m_;
};

// Binds the client's commands and calls a body directly, as the dispatcher would.
class CommandCaller final : public CommandBinder {
 public:
  bool bind(std::string_view name, CommandBody body) override {
    // Binding a name again replaces the earlier body.
    bodies_[std::string(name)] = body;
    return true;
  }
  CommandResult call(const std::string& name, Json args = Json::object()) {
    auto it = bodies_.find(name);
    if (it == bodies_.end()) return CommandResult::error("unbound " + name);
    // Declared outside the try block so that the handler can still ask it for its task.
    CommandArgs a(name, std::make_shared<const Json>(std::move(args)), {}, nullptr, "main");
    try {
      return it->second(a);
    } catch (...) {
      // An exception from the body comes back as an error result, so a test checks a throwing
      // command in the same way as one that returns an error.
      return CommandResult::error(task_failure_text(a.task(), std::current_exception()));
    }
  }

 private:
  std::map<std::string, CommandBody> bodies_;
};

inline Json user_json(const std::string& id = "u-1") {
  // Each inner list is a pair that starts with a string, which makes the JSON library build an
  // object and not an array.
  return {{"id", id}, {"email", "ada@example.com"}, {"createdAt", "2024-01-02T03:04:05Z"}};
}

inline Json auth_json(const std::string& access, const std::string& refresh,
                      const std::string& id = "u-1") {
  return {{"accessToken", access}, {"refreshToken", refresh}, {"user", user_json(id)}};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring = std::make_shared<MemoryKeyring>();
    set_keyring_backend(keyring);
    // Done after the new keyring is in place; tokens cached by an earlier test would otherwise
    // hide its contents.
    control::reset_token_cache();
    clear_session_ended_sent();
    // The process keeps the first handle it is given, so every test shares one.
    static std::shared_ptr<RecordingHandle> shared = [] {
      auto h = std::make_shared<RecordingHandle>();
      set_global_app_handle(h);
      return h;
    }();
    handle = shared;
    // The shared handle still holds the previous test's events and window count.
    handle->reset();
    set_api_base(svc.base_url());
    control::set_http_limits(HttpLimits{});
    root = orvanta::testing::make_temp_dir("ovdb");
    // A fatal failure in SetUp skips the test body, and stopping here keeps an empty path from
    // becoming the data root.
    ASSERT_FALSE(root.empty());
    set_data_root(root);
  }
  void TearDown() override {
    // Limits that a test changed would otherwise outlive it in the process.
    control::set_http_limits(HttpLimits{});
    std::error_code ec;
    // The error_code form keeps a failed delete from throwing out of TearDown.
    std::filesystem::remove_all(root, ec);
  }
  // Signs in as if an earlier run had left this session in the keyring.
  void stored_session(const std::string& access, const std::string& refresh) {
    keyring->put("access-token", access);
    keyring->put("refresh-token", refresh);
    // Without this the client could go on using tokens it cached before the entries changed.
    control::reset_token_cache();
  }

  // GoogleTest builds a new fixture object for each test, so the service starts before SetUp and
  // lasts until after TearDown.
  FakeService svc;
  std::shared_ptr<MemoryKeyring> keyring;
  std::shared_ptr<RecordingHandle> handle;
  std::filesystem::path root;
};

}  // namespace orvanta::testutil
