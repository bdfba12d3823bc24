/*
 * Fills in the fixed settings the window shell runs with and ties them to the embedded pages.
 * build_app_context writes the product identity, the start window, the security and plugin
 * settings, then attaches the access table, the page scripts and two callbacks that work on the
 * asset table. Those callbacks keep a pointer to the caller's table, so it must outlive the
 * returned context. The icon is computed at compile time and handed out as a view of static
 * storage.
 */
#include "app/context/app_context.h"

#include <array>
#include <nlohmann/json.hpp>

#include "app/context/access.h"
#include "app/shell/scripts.h"

namespace orvanta::context {
namespace {

// A teal rounded square with a white ring, drawn at compile time.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  // Zero-filled, so the corner pixels skipped below stay fully transparent.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int i = (y * 32 + x) * 4;
      // rounded square of radius 6
      int dx = x < 6 ? 6 - x : x > 25 ? x - 25 : 0;
      int dy = y < 6 ? 6 - y : y > 25 ? y - 25 : 0;
      // Pixel (0,0) gives 36 + 36 = 72 and is skipped, while (2,2) gives 16 + 16 = 32 and is
      // painted.
      if (dx * dx + dy * dy > 36) continue;
      int cx = 2 * x + 1 - 32, cy = 2 * y + 1 - 32;  // doubled coordinates around the centre
      int d2 = cx * cx + cy * cy;
      // d2 is four times the squared distance in pixels, so 14 and 21 bound a ring from 7 to 10.5
      // pixels from the centre.
      bool ring = d2 >= 14 * 14 && d2 <= 21 * 21;
      px[i + 0] = ring ? 255 : static_cast<std::uint8_t>(20 + y * 2);
      px[i + 1] = ring ? 255 : static_cast<std::uint8_t>(140 + y * 2);
      px[i + 2] = ring ? 255 : static_cast<std::uint8_t>(150 + x);
      px[i + 3] = 255;
    }
  }
  return px;
}
constexpr auto kIcon = make_icon();

}  // namespace

// The public half of the release signing key (minisign public key file, base64).
const std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEI4NERFNTlGOEE3NjAwOQpSV1FKWUtmNFdkNkVpMH"
    "VCRzJkQVdnTkFWNWhUUldaVmVvM29uNXdETHkxUkZhQ0xOcjBFVm85ZQo=";

std::span<const std::uint8_t> default_window_icon() { return kIcon; }

shell::ShellContext build_app_context(const AssetTable& assets) {
  shell::ShellContext ctx;
  auto& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);

  shell::WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.create_at_start = true;
  w.title = std::string(kProductName);
  w.width = 1100;
  w.height = 720;
  w.min_size = std::pair{900, 640};
  // The window is created hidden, so it stays unseen until something shows it.
  w.visible = false;
  w.resizable = true;
  w.decorations = true;
  w.focus = true;
  w.zoom_hotkeys = false;
  w.incognito = false;
  w.javascript = true;
  c.windows.push_back(w);

  c.security.csp.reset();
  c.security.freeze_prototype = false;
  c.security.asset_protocol = false;
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420/";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  // In these nested braces a list of string-keyed pairs becomes a JSON object, while {"orvantahq"}
  // becomes an array of one.
  c.plugins.emplace_back("deep-link", Json{{"desktop", {{"schemes", {"orvantahq"}}}}});
  c.plugins.emplace_back("updater", Json{{"endpoints", {std::string(kUpdateEndpoint)}},
                                         {"pubkey", std::string(kUpdatePublicKey)}});

  ctx.access =
      std::make_shared<AccessTableAuthority>(build_access_table(build_permission_catalogue()));
  ctx.package = {std::string(kProductName), std::string(kVersion), "you",
                 "Orvanta, a study assistant for the desktop", "orvanta-desktop"};
  ctx.default_window_icon = default_window_icon();
  ctx.page_scripts = {shell::page_bridge_script(), shell::deep_link_script(),
                      shell::dialog_script(),      shell::notification_script(),
                      shell::opener_script(),      shell::os_script(),
                      shell::updater_script()};
  // The lambdas copy this pointer, so they do not depend on the function's own parameter after it
  // returns.
  const AssetTable* table = &assets;
  ctx.serve_asset = [table](std::string_view url, std::string_view origin) {
    AssetResponse r = serve_app_asset(*table, url, origin);
    return shell::AssetAnswer{r.status, std::move(r.headers), std::move(r.body)};
  };
  ctx.setup_assets = [table] { asset_setup(*table); };
  return ctx;
}

}  // namespace orvanta::context
