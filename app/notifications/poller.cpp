#include "app/notifications/poller.h"

#include <array>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/token_store.h"
#include "app/core/record_reader.h"
#include "app/db/kv.h"
#include "app/notifications/messages.h"

namespace orvanta::notifications {
namespace {

// The messages stay JSON values here and are decoded one by one afterwards: one malformed
// message must not hold back the others, nor the cursor.
struct PendingResult {
  std::vector<Json> messages;
  std::int64_t cursor = 0;
};

constexpr std::array<FieldSpec, 2> kPendingFields{{{"messages", true}, {"cursor", true}}};

bool read_pending(RecordReader& r, PendingResult& out) {
  RecordShape shape{"struct PendingResult", "struct PendingResult with 2 elements", kPendingFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       if (i == 0) {
                         out.messages.clear();
                         return read_list(r, false, [&] {
                           auto v = r.read_value();
                           if (!v) return false;
                           out.messages.push_back(std::move(*v));
                           return true;
                         });
                       }
                       auto v = r.read_i64();
                       if (!v) return false;
                       out.cursor = *v;
                       return true;
                     })
      .has_value();
}

// Whole polls run one at a time, so that an older cursor never overwrites a newer one.
std::mutex& poll_mutex() {
  static std::mutex m;
  return m;
}

bool only_white_space(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::int64_t> parse_cursor(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // The sign stays attached so the most negative value still parses.
  std::string_view number = negative ? text : digits;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

Result<std::uint64_t> notifications_poll_once(const std::shared_ptr<AppHandle>& handle) {
  if (!refresh_token()) return std::uint64_t{0};
  std::lock_guard one_at_a_time(poll_mutex());
  auto stored = kv_get(kCursorKey);
  if (!stored) return Err(stored.take_error());
  const bool had_cursor = stored->has_value();
  std::int64_t since = had_cursor ? parse_cursor(**stored).value_or(0) : 0;

  auto answer = api_request(
      HttpMethod::Get, "/notifications/pending?since=" + std::to_string(since), std::nullopt, true);
  if (!answer) return Err(answer.take_error());
  auto body = check_api_response(answer->status, std::move(answer->body));
  if (!body) return Err(body.take_error());
  auto pending =
      decode_text<PendingResult>(only_white_space(*body) ? "null" : *body, &read_pending);
  if (!pending) return Err(pending.take_error());

  std::uint64_t handed = 0;
  for (const auto& value : pending->messages) {
    auto m = decode_value<PushMessage>(value, &read_push_message);
    if (!m) continue;
    if (!had_cursor) {
      // A scope's first poll only learns what is already there: no flood of old notifications.
      notifications_mark_seen(m->id);
    } else {
      notifications_show(handle, m->id, m->title, m->body, m->data);
      ++handed;
    }
  }
  if (!had_cursor || pending->cursor != since) {
    if (auto s = kv_put(kCursorKey, std::to_string(pending->cursor)); !s)
      return Err(s.take_error());
  }
  return handed;
}

void run_poll_loop(const std::shared_ptr<AppHandle>& handle,
                   const std::function<bool(std::chrono::seconds)>& wait) {
  do {
    (void)notifications_poll_once(handle);
  } while (wait(kPollInterval));
}

void notifications_poll_loop(std::shared_ptr<AppHandle> handle) {
  for (;;) {
    run_poll_loop(handle, [](std::chrono::seconds d) {
      // sleep_until resumes after a signal, counting on the monotonic clock.
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + d);
      return true;
    });
  }
}

}  // namespace orvanta::notifications
