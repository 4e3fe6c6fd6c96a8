#pragma once
// Everything that configures the program, fixed when it is built: identity,
// the one window, the page it shows, the icon and what the page may call.
// Nothing here is read from a file or the environment at run time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"

namespace velmarind::config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
};

inline constexpr Identity IDENTITY{
    .product_name = "Velmarind",
    .version = "1.0.0",
    .identifier = "app.velmarind.desktop",
};

struct LogicalSize {
  int width = 0;
  int height = 0;
};

// One window of the window table; sizes are logical pixels of the inner area.
struct WindowConfig {
  std::string_view label;
  std::string_view page;  // a key of the asset table, without the leading "/"
  std::string_view title;
  LogicalSize inner_size;
  LogicalSize min_size;
  std::optional<LogicalSize> max_size;
  bool centered = false;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool on_all_workspaces = false;
  bool skip_taskbar = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  bool javascript = true;
  bool private_mode = false;  // false: web data (local storage) survives a restart
};

inline constexpr WindowConfig MAIN_WINDOW{
    .label = "main",
    .page = "index.html",
    .title = "Velmarind",
    .inner_size = {880, 640},
    .min_size = {640, 520},
    .max_size = std::nullopt,
};

struct BuildSettings {
  // Development builds show the page from this server instead of the table.
  std::string_view dev_server_url;
  bool use_dev_server = false;
  std::string_view page_dist;  // relative to the config folder
};

struct InstallerSettings {
  std::span<const std::string_view> icons;
  std::span<const std::string_view> external_programs;
};

struct SecuritySettings {
  // Sent with every response of the page's files; none: served as stored.
  std::optional<std::string_view> content_security_policy;
  bool extra_response_headers = false;
};

// Operations are named "<service>:<operation>". A grant holds for the page
// of the labelled windows, and with `builtin_page_only` never for a page from
// any other address.
struct PermissionGrant {
  std::span<const std::string_view> windows;
  bool builtin_page_only = true;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

struct PagePermissions {
  std::span<const PermissionGrant> grants;
};

extern const PagePermissions PAGE_PERMISSIONS;

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, top row first
};

struct ApplicationContext {
  Identity identity;
  std::vector<WindowConfig> windows;  // exactly one: MAIN_WINDOW
  BuildSettings build;
  InstallerSettings installer;
  SecuritySettings security;
  const AssetTable* assets = nullptr;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  PagePermissions page_permissions;
};

// "1.0.0", "1.2.3-beta.1+build.5"; leading zeros and missing parts refused.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// RGBA pixels of a PNG; none when the bytes are not a readable PNG.
std::optional<RgbaImage> decode_icon_png(std::span<const std::uint8_t> png);

// Assembles the record from the constants; the icon is the one picture
// that may be missing, which leaves the window without an icon of its own.
ApplicationContext build_application_context(const AssetTable& assets,
                                             std::span<const std::uint8_t> icon_png);

// The body of start-up's configuration thread.
ApplicationContext run_context_thread(const AssetTable& assets, std::span<const std::uint8_t> icon_png);

}  // namespace velmarind::config
