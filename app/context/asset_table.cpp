/*
 * Keeps the web UI as Brotli streams behind a perfect hash and turns application-scheme URLs into
 * answers. serve_app_asset maps a URL to four candidate paths, asset_get finds and decompresses
 * them in turn, and asset_content_type types the first one that can be read. On the packing side,
 * read_ui_directory lists the files, and OwnedAssetTable lays them out with build_phf, compresses
 * them and hashes the scripts. An AssetTable holds views, so the storage behind it must outlive
 * its use.
 */
#include "app/context/asset_table.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/base64.h"
#include "app/core/utf8.h"
#include "pdf/base/hex.h"

namespace orvanta::context {
namespace {

// Hashes the text to a bucket, applies that bucket's displacement and checks the one entry it
// lands on. The entries must be in the order build_phf gave for the same key.
template <class Entries>
std::optional<std::size_t> phf_find(
    std::uint64_t key, std::span<const Displacement> disps, const Entries& entries,
    std::string_view text, std::string_view (*key_of)(const typename Entries::value_type&)) {
  if (disps.empty() || entries.empty()) return std::nullopt;
  PhfHashes h = phf_hashes(key, text);
  Displacement d = disps[h.g % disps.size()];
  std::uint32_t idx = phf_index(h, d, static_cast<std::uint32_t>(entries.size()));
  std::string_view stored = key_of(entries[idx]);
  // Text that is not in the table also lands on some entry, so the full comparison is what tells a
  // hit from a miss.
  if (stored.size() == text.size() && std::memcmp(stored.data(), text.data(), text.size()) == 0)
    return idx;
  return std::nullopt;
}

bool starts_with_bytes(std::span<const std::uint8_t> b, size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

// sig must be in lower case: ASCII capitals in the input are lowered, but the signature is
// compared as it stands.
bool starts_with_ci(std::span<const std::uint8_t> b, size_t at, std::string_view sig) {
  if (b.size() < at + sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = static_cast<char>(b[at + i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != sig[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> AssetMap::find(std::string_view path) const {
  return phf_find(
      key, displacements, entries, path,
      +[](const AssetEntry& e) -> std::string_view { return e.path; });
}

void asset_setup(const AssetTable&) {}

// A damaged or incomplete stream gives nullopt just like an unknown path, so callers cannot tell
// the two apart.
std::optional<std::vector<std::uint8_t>> asset_get(const AssetTable& table, std::string_view path) {
  auto idx = table.assets.find(path);
  if (!idx) return std::nullopt;
  auto stored = table.assets.entries[*idx].stored;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::uint8_t buf[4096];
  size_t in_pos = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // Input goes in by chunks of at most 4096 bytes: 10000 stored bytes go in as 4096, 4096 and
    // 1808.
    size_t chunk = std::min<size_t>(4096, stored.size() - in_pos);
    const std::uint8_t* next_in = stored.data() + in_pos;
    size_t avail_in = chunk;
    // One input chunk can expand to more than the buffer holds, so the decoder is drained until it
    // stops asking for output room.
    do {
      std::uint8_t* next_out = buf;
      size_t avail_out = sizeof buf;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf, next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    in_pos += chunk - avail_in;
    // Goes round again only if the decoder wants input and some is left; without the second test a
    // truncated stream would loop forever.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || in_pos >= stored.size()) break;
  }
  // Success alone is not enough: bytes left over after the end of the stream also make the entry
  // unreadable.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && in_pos == stored.size();
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

// Pairs each path with its still compressed bytes, in table order; both are views into the table's
// storage.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_list(
    const AssetTable& table) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table.assets.entries.size());
  for (const auto& e : table.assets.entries) out.emplace_back(e.path, e.stored);
  return out;
}

// The hashes shared by all pages come first, then those of the given page. A page without an entry
// adds nothing and is not an error.
std::vector<std::string_view> asset_script_hashes(const AssetTable& table, std::string_view page) {
  std::vector<std::string_view> out(table.script_hashes.begin(), table.script_hashes.end());
  const auto& m = table.page_hashes;
  auto idx = phf_find(
      m.key, m.displacements, m.entries, page,
      +[](const PageHashEntry& e) -> std::string_view { return e.page; });
  if (idx) out.insert(out.end(), m.entries[*idx].sources.begin(), m.entries[*idx].sources.end());
  return out;
}

// The first match wins, and binary signatures are tried before text. The sv literals carry their
// length, which signatures with zero bytes such as "\0asm" need.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, 0, "\0asm"sv)) return "application/wasm";
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7F
  // escape.
  if (starts_with_bytes(b, 0,
                        "\x7F"
                        "ELF"sv))
    return "application/x-executable";
  if (starts_with_bytes(b, 0, "MZ"sv)) return "application/vnd.microsoft.portable-executable";
  if (starts_with_bytes(b, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with_bytes(b, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(b, 0, "GIF87a"sv) || starts_with_bytes(b, 0, "GIF89a"sv))
    return "image/gif";
  // RIFF is a shared container: bytes 4 to 7 hold a size and the form name follows at offset 8, so
  // WEBP here and WAVE below need both checks.
  if (starts_with_bytes(b, 0, "RIFF"sv) && starts_with_bytes(b, 8, "WEBP"sv)) return "image/webp";
  // Two letters are a weak signature, so more than 14 bytes are required as well.
  if (starts_with_bytes(b, 0, "BM"sv) && b.size() > 14) return "image/bmp";
  if (starts_with_bytes(b, 0, "\0\0\1\0"sv)) return "image/vnd.microsoft.icon";
  // The first four bytes are a box size, which puts the marker at 4 and the brand at 8. A brand
  // not listed here counts as MP4.
  if (starts_with_bytes(b, 4, "ftyp"sv)) {
    if (starts_with_bytes(b, 8, "avif"sv)) return "image/avif";
    if (starts_with_bytes(b, 8, "qt  "sv)) return "video/quicktime";
    if (starts_with_bytes(b, 8, "M4A "sv)) return "audio/x-m4a";
    return "video/mp4";
  }
  if (starts_with_bytes(b, 0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (starts_with_bytes(b, 0, "RIFF"sv) && starts_with_bytes(b, 8, "WAVE"sv)) return "audio/x-wav";
  if (starts_with_bytes(b, 0, "ID3"sv) || starts_with_bytes(b, 0, "\xFF\xFB"sv))
    return "audio/mpeg";
  if (starts_with_bytes(b, 0, "OggS"sv)) return "audio/ogg";
  if (starts_with_bytes(b, 0, "fLaC"sv)) return "audio/x-flac";
  if (starts_with_bytes(b, 0, "wOFF"sv) || starts_with_bytes(b, 0, "wOF2"sv))
    return "application/font-woff";
  if (starts_with_bytes(b, 0, "\0\1\0\0\0"sv) || starts_with_bytes(b, 0, "OTTO"sv))
    return "application/font-sfnt";
  if (starts_with_bytes(b, 0, "%PDF-"sv)) return "application/pdf";
  if (starts_with_bytes(b, 0, "PK\3\4"sv)) return "application/zip";
  if (starts_with_bytes(b, 0, "\x1F\x8B"sv)) return "application/gzip";
  // Text formats: skip leading white space and a UTF-8 byte-order mark.
  size_t at = starts_with_bytes(b, 0, "\xEF\xBB\xBF"sv) ? 3 : 0;
  while (at < b.size() && (b[at] == ' ' || b[at] == '\t' || b[at] == '\n' || b[at] == '\r')) ++at;
  for (auto tag : {"<!doctype html"sv, "<html"sv, "<head"sv, "<body"sv, "<script"sv, "<!--"sv})
    if (starts_with_ci(b, at, tag)) return "text/html";
  if (starts_with_bytes(b, at, "<?xml"sv)) return "text/xml";
  if (starts_with_bytes(b, 0, "#!"sv)) return "text/x-shellscript";
  return std::nullopt;
}

// SVG is text that the sniffer could report as XML or HTML, so such names skip it. For other names
// a signature beats the extension: PNG bytes named "x.bin" give image/png.
std::string asset_content_type(std::span<const std::uint8_t> body, std::string_view name) {
  bool svg = name.size() >= 4 && name.substr(name.size() - 4) == ".svg";
  if (!svg) {
    auto sniffed = sniff_content_type(body);
    if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  }
  size_t dot = name.rfind('.');
  // A name without a dot is looked up whole, so "README" matches nothing and ends as text/html,
  // like an unlisted extension.
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& [e, t] : kByExtension)
    if (e == ext) return std::string(t);
  return "text/html";
}

AssetResponse serve_app_asset(const AssetTable& table, std::string_view url,
                              std::string_view window_origin) {
  // Cutting before percent-decoding keeps an encoded "%3F" as part of the path. With neither mark
  // present, cut is npos and the whole URL is kept.
  size_t cut = url.find_first_of("?#");
  std::string_view text = url.substr(0, cut);
  std::string_view path;
  // A URL that does not start with the app's origin leaves path empty and is answered as a request
  // for the index page.
  if (text.substr(0, kAppOrigin.size()) == kAppOrigin) path = text.substr(kAppOrigin.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(folaria::base::percent_decode(path));
  std::string name;
  if (decoded.empty()) {
    name = "index.html";
  } else {
    name = decoded[0] == '/' ? decoded.substr(1) : decoded;
  }
  auto key_of = [](const std::string& n) { return n.empty() || n[0] != '/' ? "/" + n : n; };
  const std::string candidates[] = {key_of(name), key_of(name + ".html"),
                                    key_of(name + "/index.html"), "/index.html"};
  AssetResponse resp;
  for (const auto& key : candidates) {
    if (auto body = asset_get(table, key)) {
      resp.status = 200;
      resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
      // The type follows the requested name, not the key that matched. A missing script answered
      // with the index page is still text/html, because its bytes are sniffed first.
      resp.headers.emplace_back("Content-Type", asset_content_type(*body, name));
      resp.body = std::move(*body);
      return resp;
    }
  }
  resp.status = 500;
  resp.headers.emplace_back("Content-Type", "text/plain");
  resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  std::string msg = "asset not found: " + name;
  resp.body.assign(msg.begin(), msg.end());
  return resp;
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data, int quality) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  // The library reports 0 when it has no bound for the size, so a buffer slightly larger than the
  // input is tried instead.
  if (cap == 0) cap = data.size() + 1024;
  std::vector<std::uint8_t> out(cap);
  size_t out_size = cap;
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(), data.data(), &out_size,
                             out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

// The order of steps matters: entries_ and hash_views_ point into stored_ and hashes_, so they are
// filled once those vectors have stopped growing, and table_ is set last. The table is valid while
// this object's vectors live unchanged. page_hashes stays empty, so asset_script_hashes returns
// just the shared list.
OwnedAssetTable::OwnedAssetTable(std::vector<File> files) {
  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(f.path);
  PhfLayout layout = build_phf(keys);
  disps_ = layout.displacements;
  stored_.reserve(files.size());
  // order[i] names the input file for entry i, so appending in this order puts each file where a
  // lookup will land.
  for (auto i : layout.order) {
    stored_.emplace_back(files[i].path, brotli_compress(files[i].contents, 9));
  }
  for (const auto& f : files) {
    std::string_view p = f.path;
    if ((p.size() > 3 && p.substr(p.size() - 3) == ".js") ||
        (p.size() > 4 && p.substr(p.size() - 4) == ".mjs")) {
      unsigned char d[SHA256_DIGEST_LENGTH];
      // The digest covers the uncompressed script, since that is what a page receives.
      SHA256(f.contents.data(), f.contents.size(), d);
      hashes_.push_back(
          "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d)) +
          "'");
    }
  }
  for (const auto& [path, bytes] : stored_) entries_.push_back({path, bytes});
  for (const auto& h : hashes_) hash_views_.push_back(h);
  table_.assets = {layout.key, disps_, entries_};
  table_.script_hashes = hash_views_;
}

// Throws if the directory cannot be opened, as the iterator is made without an error code.
std::vector<OwnedAssetTable::File> read_ui_directory(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<OwnedAssetTable::File> files;
  fs::path root(dir);
  for (auto it =
           fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    // generic_string joins with forward slashes on every platform, as URL paths do.
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    files.push_back({"/" + rel, std::vector<std::uint8_t>(s.begin(), s.end())});
  }
  // Directory iteration has no defined order; sorting makes the same files give the same table.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

}  // namespace orvanta::context
