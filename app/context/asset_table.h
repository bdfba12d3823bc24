#pragma once
// The embedded web UI: a perfect-hash table from path to one Brotli stream per file, made at
// build time, and the application scheme's answers built from it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/asset_hash.h"

namespace orvanta::context {

struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> stored;  // one complete Brotli stream
};

struct AssetMap {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const AssetEntry> entries;
  // The entry index of a path, if present.
  std::optional<std::size_t> find(std::string_view path) const;
};

struct PageHashEntry {
  std::string_view page;
  std::span<const std::string_view> sources;
};
struct PageHashMap {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const PageHashEntry> entries;
};

struct AssetTable {
  AssetMap assets;
  std::span<const std::string_view> script_hashes;
  PageHashMap page_hashes;
};

// The table packed into this executable from the UI directory.
const AssetTable& embedded_asset_table();

// Provider operations.
void asset_setup(const AssetTable& table);
std::optional<std::vector<std::uint8_t>> asset_get(const AssetTable& table, std::string_view path);
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_list(
    const AssetTable& table);
std::vector<std::string_view> asset_script_hashes(const AssetTable& table, std::string_view page);

// The application scheme and its origin.
inline constexpr std::string_view kAppScheme = "ovapp";
inline constexpr std::string_view kAppOrigin = "ovapp://localhost";

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};
// Answers one request of the application scheme; window_origin is the origin of the requesting
// window's own pages (sent as Access-Control-Allow-Origin).
AssetResponse serve_app_asset(const AssetTable& table, std::string_view url,
                              std::string_view window_origin);
// The type of an answer: by leading bytes unless the name ends in ".svg", else by extension.
std::string asset_content_type(std::span<const std::uint8_t> body, std::string_view name);
// The signature detector alone (nullopt when nothing matches).
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> body);

// An asset table built in memory (the packer's own form, also used by tests).
class OwnedAssetTable {
 public:
  struct File {
    std::string path;
    std::vector<std::uint8_t> contents;
  };
  // Compresses each file and lays out the perfect hash. Paths must be distinct.
  explicit OwnedAssetTable(std::vector<File> files);
  const AssetTable& table() const { return table_; }
  // For the packer: entries in table order with their stored streams.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& stored() const {
    return stored_;
  }
  std::uint64_t key() const { return table_.assets.key; }
  const std::vector<Displacement>& displacements() const { return disps_; }
  const std::vector<std::string>& script_hashes() const { return hashes_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored_;
  std::vector<Displacement> disps_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string> hashes_;
  std::vector<std::string_view> hash_views_;
  AssetTable table_;
};

// Lists a UI directory as packer input: every regular file, paths "/"-joined from the root.
std::vector<OwnedAssetTable::File> read_ui_directory(const std::string& dir);

// Brotli with a 22-bit window at the given quality.
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data, int quality);

}  // namespace orvanta::context
