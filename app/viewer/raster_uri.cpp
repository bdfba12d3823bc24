/*
 * Answers one URL request for the pixels of a page or tile, blocking the calling thread until a
 * render delivers them. raster_serve parses the URL, finds the session by its id, puts the raster
 * on the session's wish list if it is not there yet, and sleeps until the outcome shows up in the
 * session's cache. The wish list, cache, byte count and waiting count belong to the session and
 * are touched here only under its state_lock. A delivered outcome is taken out of the cache, and
 * its pixel buffer moves into the response without a copy.
 */
#include "app/viewer/raster_uri.h"

#include <algorithm>
#include <chrono>

#include "app/core/decimal.h"

namespace orvanta {
namespace {

// Longest single sleep in raster_serve, so the wish list and time limit are looked at again even
// when no notification comes.
constexpr auto kRecheck = std::chrono::milliseconds(500);
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

}  // namespace

RasterBody::RasterBody(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // The vector moves to the heap before data_ is taken, so the pointer stays valid when the body
  // is moved, and copies of a body share the same bytes.
  auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  data_ = held->data();
  size_ = held->size();
  owner_ = std::move(held);
}

RasterBody::RasterBody(std::vector<std::uint32_t> pixels) {
  if (pixels.empty()) return;
  auto held = std::make_shared<const std::vector<std::uint32_t>>(std::move(pixels));
  // Each pixel holds R, G, B, A in memory order: the body is those bytes as they lie.
  data_ = reinterpret_cast<const std::uint8_t*>(held->data());
  // Counted in bytes, not pixels: 5000 pixels make a body of 20000.
  size_ = 4 * held->size();
  owner_ = std::move(held);
}

RasterResponse raster_respond(std::uint16_t status, RasterBody body, std::uint32_t width,
                              std::uint32_t height, std::uint32_t ms) {
  RasterResponse r;
  r.status = status;
  const bool ok = status == 200;
  r.headers = {
      {"Content-Type", "application/octet-stream"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "x-w, x-h, x-ms"},
      {"Cache-Control", "no-store"},
      {"x-w", std::to_string(ok ? width : 0)},
      {"x-h", std::to_string(ok ? height : 0)},
      {"x-ms", std::to_string(ok ? ms : 0)},
  };
  r.body = std::move(body);
  return r;
}

RasterResponse raster_respond_text(std::uint16_t status, std::string_view text) {
  return raster_respond(status, RasterBody(std::vector<std::uint8_t>(text.begin(), text.end())), 0,
                        0, 0);
}

std::optional<RasterRequestTarget> parse_raster_uri(std::string_view uri) {
  // Scheme and authority are not read: only the path and the query.
  if (auto colon = uri.find(':');
      colon != std::string_view::npos && uri.find_first_of("/?") > colon)
    uri.remove_prefix(colon + 1);
  if (uri.substr(0, 2) == "//") {
    uri.remove_prefix(2);
    uri.remove_prefix(std::min(uri.find_first_of("/?#"), uri.size()));
  }
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::string_view path = uri, query;
  if (auto q = uri.find('?'); q != std::string_view::npos) {
    path = uri.substr(0, q);
    query = uri.substr(q + 1);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::uint64_t> n;
  // For "7/3/1500" the slashes are found at 1, 3 and then the end, 8; at becomes 9 and the loop
  // stops. An empty piece, as in "7//3", is still handed to the number parser.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = std::min(path.find('/', at), path.size());
    auto v = parse_decimal_u64(path.substr(at, slash - at));
    if (!v) return std::nullopt;
    n.push_back(*v);
    at = slash + 1;
  }
  if (n.size() != 3 && n.size() != 7) return std::nullopt;
  if (n[1] == 0 || n[2] == 0) return std::nullopt;
  RasterRequestTarget t;
  t.id = static_cast<std::uint32_t>(n[0]);
  t.want.page = n[1];
  t.want.tag = n[2];
  if (n.size() == 7) {
    RasterTile tile;
    for (int i = 0; i < 4; ++i)
      tile[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(n[3 + i]);
    if (tile[2] == 0 || tile[3] == 0) return std::nullopt;
    t.want.tile = tile;
  }
  // Only a parameter that is exactly "quick" counts; "quick=1" and unknown ones are ignored.
  for (std::size_t at = 0; at <= query.size() && !query.empty();) {
    std::size_t amp = std::min(query.find('&', at), query.size());
    if (query.substr(at, amp - at) == "quick") t.want.quick = true;
    at = amp + 1;
  }
  return t;
}

RasterResponse raster_serve(std::string_view uri, bool from_main) {
  // The request sleeps until its raster is delivered; it should answer soon after.
  folaria::jobs::PromptWakeups prompt;
  if (!from_main) return raster_respond(403, {}, 0, 0, 0);
  auto target = parse_raster_uri(uri);
  if (!target) return raster_respond(400, {}, 0, 0, 0);
  auto session = raster_session_lookup(target->id);
  if (!session) return raster_respond_text(500, "no such document");
  RasterSession& s = *session;
  const Want& want = target->want;
  const RasterKey key = raster_key_of(want);
  // Taken before the lock, so time spent waiting for the lock counts towards the limit too.
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock l(s.state_lock);
  if (s.state_poisoned) return raster_respond_text(500, kPoisoned);
  auto listed = [&] {
    return std::any_of(s.state.wants.begin(), s.state.wants.end(),
                       [&](const Want& w) { return same_raster(w, want); });
  };
  if (!listed()) {
    s.state.wants.push_back(want);
    raster_schedule(s, s.state.wants);
  }
  // Counted as waiting, under the state lock, from here until it answers.
  struct Waiting {
    std::size_t& n;
    explicit Waiting(std::size_t& n) : n(n) { ++n; }
    // Runs with the lock held on each way out: l is declared earlier and so destroyed later, and
    // the block ends before l.unlock().
    ~Waiting() { --n; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  };
  std::optional<PageJobOutcome> out;
  {
    Waiting waiting(s.state.waiting_requests);
    while (true) {
      // The cache comes before the wish list and the clock, so a raster that is ready is handed
      // over even if the limit has just passed.
      auto it = s.state.cache.find(key);
      if (it != s.state.cache.end()) {
        out = std::move(it->second);
        s.state.cache.erase(it);
        // Clamped, because the unsigned count would otherwise wrap round if it were below the
        // raster's size.
        s.state.cache_bytes -= std::min<std::uint64_t>(s.state.cache_bytes, 4 * out->pixels.size());
        std::erase_if(s.state.wants, [&](const Want& w) { return same_raster(w, want); });
        raster_schedule(s, s.state.wants);
        break;
      }
      // The wish can vanish during the sleep, for instance when another request for the same
      // raster woke first and took it.
      if (!listed()) return raster_respond(410, {}, 0, 0, 0);
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited > s.request_limit) {
        // Nobody will take this raster any more: off the list, as a delivered one goes, so
        // that a render still at work on it is stopped at its next check.
        std::erase_if(s.state.wants, [&](const Want& w) { return same_raster(w, want); });
        raster_schedule(s, s.state.wants);
        return raster_respond_text(500, "timed out");
      }
      // Not negative, thanks to the check above. With a 20 s limit and 19.8 s gone, the sleep is
      // 200 ms instead of 500.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.request_limit - waited);
      s.state_changed.wait_for(l, std::min<std::chrono::milliseconds>(left, kRecheck));
      if (s.state_poisoned) return raster_respond_text(500, kPoisoned);
    }
  }
  l.unlock();
  // A failed render was taken from the cache like a good one, so its error goes to one request and
  // a later request lists the raster anew.
  if (out->error) return raster_respond_text(500, *out->error);
  return raster_respond(200, RasterBody(std::move(out->pixels)), out->width, out->height,
                        out->elapsed);
}

}  // namespace orvanta
