#pragma once
// The application context: the one constant record that tells the window shell what Orvanta
// is and how to run it.
#include <cstdint>
#include <span>
#include <string_view>

#include "app/context/asset_table.h"
#include "app/shell/config.h"

namespace orvanta::context {

inline constexpr std::string_view kProductName = "OrvantaHQ";
inline constexpr std::string_view kVersion = "1.1.33";
inline constexpr std::string_view kIdentifier = "com.orvanta.desktop";

// The update feed and its verification key (minisign public key file, base64).
inline constexpr std::string_view kUpdateEndpoint = "https://orvanta.app/download/latest.json";
extern const std::string_view kUpdatePublicKey;

// The 32x32 RGBA window icon held in the program's constant data.
std::span<const std::uint8_t> default_window_icon();

// Assembles the context; the asset table is served as the app's own pages.
shell::ShellContext build_app_context(const AssetTable& assets);

}  // namespace orvanta::context
