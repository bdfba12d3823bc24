#pragma once
// What the auto-import stores share: content hashes, path texts, the clock, lists whose bad
// elements are skipped one by one, and read-change-write of one kv key under one lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"
#include "app/core/record_reader.h"

namespace orvanta::auto_import {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A path as text: invalid UTF-8 sequences become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// A folder as the UI is given it and gives it back: the path_ui_text of its bytes, so that a
// folder whose name is not UTF-8 keeps it through the UI and the stores.
std::string folder_ui_text(const std::filesystem::path& p);
// The folder such a text names. A text that names nothing once decoded but a folder as it stands
// (a name holding the escape characters themselves, stored before they were escaped) is taken
// as it stands.
std::filesystem::path folder_from_ui_text(std::string_view text);

// The stored lists that name a file keep its path as display text and, when the path is not
// UTF-8 (its display text then names no file), its own bytes beside it under this key, as
// base64. Entries without the key read as before.
inline constexpr const char* kPathBytesKey = "pathBytes";
// The path's bytes when they are not UTF-8; none otherwise.
std::optional<std::string> path_bytes_beside_text(std::string_view native);
// The path to open: the stored bytes when there are, else the display text.
inline const std::string& path_to_open(const std::string& text,
                                       const std::optional<std::string>& bytes) {
  return bytes ? *bytes : text;
}
// The stored form of those bytes, and back; none for text that is not such a form.
std::string encode_path_bytes(std::string_view bytes);
std::optional<std::string> decode_path_bytes(std::string_view stored);

// Wall-clock milliseconds since the Unix epoch (0 before it), or control::set_clock's clock.
std::int64_t now_ms();

// Reads a JSON array whose elements are decoded one by one: an element that the decoder
// refuses is left out, the others are kept. Text that is not one JSON array gives nothing.
template <class T>
std::vector<T> decode_list_skipping(std::string_view text, bool (*read)(RecordReader&, T&));

// Reads the kv value of `key`, lets `change` edit it (none when absent or unreadable by the
// database) and writes back the text it returns, all under one database lock. `change`
// returning none writes nothing. Errors are the database's texts.
Status kv_update(
    const std::string& key,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change);

// The kv lists of hashes: a missing or unreadable value is empty; strings only.
std::vector<std::string> decode_string_list(std::string_view text);
std::string encode_string_list(const std::vector<std::string>& list);
// Appends the hashes to the list under `key`, keeping the newest `cap` entries; one lock.
Status append_capped(const std::string& key, const std::vector<std::string>& hashes, size_t cap);

template <class T>
std::vector<T> decode_list_skipping(std::string_view text, bool (*read)(RecordReader&, T&)) {
  std::vector<T> out;
  RecordReader r(text);
  if (r.peek() != RecordReader::Kind::Array || !r.begin_array()) return {};
  std::vector<std::string_view> elements;
  while (r.next_element()) {
    auto sv = r.skip_value();
    if (!sv) return {};
    elements.push_back(*sv);
  }
  if (!r.ok() || !r.finish()) return {};
  for (auto e : elements) {
    RecordReader one(e);
    T v{};
    if (read(one, v) && one.finish()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace orvanta::auto_import
