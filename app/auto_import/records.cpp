/*
 * Turns paths, hashes and string lists into the text kept in the key-value store and back, and
 * supplies the time. A path becomes display text, and bytes that are not UTF-8 can be kept beside
 * it as base64. Edits of a stored value go through kv_update, so reading, changing and writing
 * happen inside one kv_change call. The replaceable clock is shared state guarded by
 * g_clock_mutex.
 */
#include "app/auto_import/records.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/auto_import/auto_import_control.h"
#include "app/core/base64.h"
#include "app/core/utf8.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "pdf/base/hex.h"

namespace orvanta::auto_import {
namespace {

std::mutex g_clock_mutex;
std::function<std::int64_t()>& clock_slot() {
  static std::function<std::int64_t()> c;
  return c;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return folaria::base::hex_encode({md, n});
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::string folder_ui_text(const std::filesystem::path& p) { return path_ui_text(p.native()); }

std::filesystem::path folder_from_ui_text(std::string_view text) {
  std::filesystem::path decoded(path_from_ui_text(text));
  if (decoded.native() == text) return decoded;
  std::error_code ec;
  // The literal reading wins only when decoding changed the text, nothing exists at the decoded
  // path and the text itself is a directory. An existing decoded path therefore has priority.
  if (!std::filesystem::exists(decoded, ec) &&
      std::filesystem::is_directory(std::filesystem::path(text), ec))
    return std::filesystem::path(text);
  return decoded;
}

std::optional<std::string> path_bytes_beside_text(std::string_view native) {
  if (is_valid_utf8(native)) return std::nullopt;
  return std::string(native);
}

std::string encode_path_bytes(std::string_view bytes) { return base64_encode(bytes); }

std::optional<std::string> decode_path_bytes(std::string_view stored) {
  auto b = base64_decode(stored);
  // A NUL would end the path early in system calls that take C strings, so such bytes are refused.
  if (!b || b->empty() || b->find('\0') != std::string::npos) return std::nullopt;
  return std::move(*b);
}

std::int64_t now_ms() {
  {
    std::lock_guard<std::mutex> l(g_clock_mutex);
    // The installed clock runs while the mutex is held, so it must not call now_ms or set_clock
    // itself.
    if (clock_slot()) return clock_slot()();
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

void control::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard<std::mutex> l(g_clock_mutex);
  clock_slot() = std::move(clock);
}

Status kv_update(
    const std::string& key,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change) {
  return kv_change({key}, [&](KvValues& values) {
    auto next = change(std::move(values[0]));
    if (!next) return false;
    values[0] = std::move(next);
    return true;
  });
}

std::vector<std::string> decode_string_list(std::string_view text) {
  RecordReader r(text);
  std::vector<std::string> out;
  if (r.peek() != RecordReader::Kind::Array || !r.begin_array()) return {};
  while (r.next_element()) {
    auto s = r.read_string();
    // One element that is not a string discards the whole list, unlike decode_list_skipping.
    if (!s) return {};
    out.push_back(std::move(*s));
  }
  if (!r.ok() || !r.finish()) return {};
  return out;
}

std::string encode_string_list(const std::vector<std::string>& list) { return Json(list).dump(); }

Status append_capped(const std::string& key, const std::vector<std::string>& hashes, size_t cap) {
  return kv_update(key, [&](std::optional<std::string> cur) -> std::optional<std::string> {
    auto list = cur ? decode_string_list(*cur) : std::vector<std::string>{};
    list.insert(list.end(), hashes.begin(), hashes.end());
    // The oldest entries are at the front: with a cap of 3, a list of 5 loses its first 2.
    // Duplicates are not merged and count towards the cap.
    if (list.size() > cap) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(cap));
    return encode_string_list(list);
  });
}

}  // namespace orvanta::auto_import
