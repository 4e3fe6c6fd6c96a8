/*
 * Gathers the built-in constants, the caller's asset table and the decoded icon into one
 * ApplicationContext. run_context_thread hands straight over to build_application_context, which
 * parses the version text first and throws if that fails, then fills the record and decodes the
 * icon on the way. The lists of icons, programs and permissions reach the record as spans over
 * arrays with static storage, so copying the record does not copy them. The two parsers report bad
 * input through an empty optional and keep no state between calls.
 */
#include "config/application_context.hpp"

#include <png.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <string>

namespace velmarind::config {

namespace {

constexpr std::array<std::string_view, 4> INSTALLER_ICONS{
    "icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"};
constexpr std::array<std::string_view, 2> EXTERNAL_PROGRAMS{"binaries/ffmpeg", "binaries/ffprobe"};

#ifdef VELMARIND_DEV_SERVER
// Both branches define the same constant, so the rest of the code needs no #ifdef. The server
// address goes into the record either way; only this flag differs.
constexpr bool USE_DEV_SERVER = true;
#else
constexpr bool USE_DEV_SERVER = false;
#endif

// Must stay equal to MAIN_WINDOW.label, since the grant names its window by this text and nothing
// here ties the two together.
constexpr std::array<std::string_view, 1> MAIN_WINDOW_ONLY{"main"};

// What the page of the main window may call of the shell's services. The
// opener and every operation that creates, changes, shows, hides, moves,
// resizes, focuses or closes a window or web view are left out on purpose.
constexpr std::string_view MAIN_PAGE_ALLOWED[]{
    // native dialogs
    "dialog:message", "dialog:open", "dialog:save",
    // events
    "event:listen", "event:unlisten", "event:emit", "event:emit-to",
    // application information
    "app:name", "app:version", "app:shell-version", "app:identifier", "app:installer-type",
    "app:supports-multiple-windows", "app:register-listener", "app:remove-listener",
    // windows: read-only queries and the internal maximize toggle
    "window:title", "window:theme", "window:scale-factor", "window:inner-position",
    "window:outer-position", "window:inner-size", "window:outer-size", "window:list",
    "window:current-monitor", "window:primary-monitor", "window:available-monitors",
    "window:monitor-from-point", "window:cursor-position", "window:activity-name",
    "window:scene-identifier", "window:is-fullscreen", "window:is-minimized",
    "window:is-maximized", "window:is-focused", "window:is-decorated", "window:is-resizable",
    "window:is-maximizable", "window:is-minimizable", "window:is-closable", "window:is-visible",
    "window:is-enabled", "window:is-always-on-top", "window:internal-toggle-maximize",
    // web views
    "webview:list", "webview:position", "webview:size", "webview:internal-toggle-devtools",
    // paths
    "path:resolve-directory", "path:resolve", "path:normalize", "path:join", "path:dirname",
    "path:extname", "path:basename", "path:is-absolute",
    // images
    "image:new", "image:from-bytes", "image:from-path", "image:rgba", "image:size",
    // menus
    "menu:new", "menu:create-default", "menu:append", "menu:prepend", "menu:insert",
    "menu:remove", "menu:remove-at", "menu:items", "menu:get", "menu:popup",
    "menu:set-as-app-menu", "menu:set-as-window-menu", "menu:set-as-windows-menu-for-nsapp",
    "menu:set-as-help-menu-for-nsapp", "menu:text", "menu:set-text", "menu:is-enabled",
    "menu:set-enabled", "menu:is-checked", "menu:set-checked", "menu:set-accelerator",
    "menu:set-icon",
    // tray icons
    "tray:new", "tray:get-by-id", "tray:remove-by-id", "tray:set-icon", "tray:set-menu",
    "tray:set-tooltip", "tray:set-title", "tray:set-visible", "tray:set-temp-dir-path",
    "tray:set-icon-as-template", "tray:set-icon-with-as-template",
    "tray:set-show-menu-on-left-click",
    // resources
    "resources:close",
};

// Holds spans into the arrays above, so those must keep static storage; a local list would leave
// the grant dangling.
const std::array<PermissionGrant, 1> GRANTS{PermissionGrant{
    .windows = MAIN_WINDOW_ONLY,
    .builtin_page_only = true,
    .allow = MAIN_PAGE_ALLOWED,
    .deny = {},
}};

// Reads one decimal part of a version. "0" and "10" pass; "", "01", "+1", "1x" and values beyond
// 64 bits give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is not a digit, so "1x" yields 1 without
  // an error; comparing the end pointer is what refuses it.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const PagePermissions PAGE_PERMISSIONS{.grants = GRANTS};

// Cuts the text from the back: "1.2.3-beta.1+build.5" first gives up "build.5", then "beta.1", and
// leaves "1.2.3" for the three numbers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part has to go before the dash is looked for, because it may hold a dash itself:
  // "1.0.0+a-b" has build "a-b" and no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (version.build.empty()) {
      return std::nullopt;
    }
  }
  // Only the first dash splits, so "1.0.0-x-y" keeps "x-y" as its pre-release.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (version.pre_release.empty()) {
      return std::nullopt;
    }
  }
  const auto first = text.find('.');
  // A missing first dot is carried over as npos, so the single test below covers both "1" and
  // "1.2".
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  const auto major = parse_number(text.substr(0, first));
  const auto minor = parse_number(text.substr(first + 1, second - first - 1));
  const auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Uses libpng's simplified reader, which converts other colour types, such as greyscale or
// palette, to 8-bit RGBA.
std::optional<RgbaImage> decode_icon_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return std::nullopt;
  }
  // Must be set between the two read calls: the first fills in the file's own format, and
  // PNG_IMAGE_SIZE below counts channels from this field. A 32x32 icon needs 32 * 32 * 4 = 4096
  // bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage icon{.width = image.width, .height = image.height, .pixels = {}};
  icon.pixels.resize(PNG_IMAGE_SIZE(image));
  // The stride of 0 means tightly packed rows, matching the buffer size. No background is needed
  // because alpha is kept.
  if (icon.pixels.empty() ||
      png_image_finish_read(&image, nullptr, icon.pixels.data(), 0, nullptr) == 0) {
    // Needed when the buffer is empty, as the finishing call that would release libpng's state is
    // then skipped; after a failed finish it does nothing more.
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

// Nothing may leave the machine: the page loads only its own files (and
// fetches the large answers served beside them), and its style sheet draws
// one picture from a data: address.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src velmarind:; style-src velmarind:; font-src velmarind:; "
    "connect-src velmarind:; "
    "img-src velmarind: data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The record keeps a pointer to `assets`, so the table must outlive it and every copy. `icon_png`
// is read only during the call, as the pixels are decoded into a buffer of their own.
ApplicationContext build_application_context(const AssetTable& assets,
                                             std::span<const std::uint8_t> icon_png) {
  auto version = parse_semantic_version(IDENTITY.version);
  if (!version) {
    throw std::logic_error("the built-in version is not a semantic version");
  }
  return ApplicationContext{
      .identity = IDENTITY,
      .windows = {MAIN_WINDOW},
      .build = {.dev_server_url = "http://localhost:1420",
                .use_dev_server = USE_DEV_SERVER,
                .page_dist = "../dist"},
      .installer = {.icons = INSTALLER_ICONS, .external_programs = EXTERNAL_PROGRAMS},
      .security = {.content_security_policy = CONTENT_SECURITY_POLICY, .extra_response_headers = false},
      .assets = &assets,
      .default_window_icon = decode_icon_png(icon_png),
      .package = {.name = "Velmarind",
                  .version = std::move(*version),
                  .authors = {},
                  .description = {},
                  .package_name = "velmarind"},
      .page_permissions = PAGE_PERMISSIONS,
  };
}

// A std::logic_error from the build is not caught here and passes on to the caller.
ApplicationContext run_context_thread(const AssetTable& assets, std::span<const std::uint8_t> icon_png) {
  return build_application_context(assets, icon_png);
}

}  // namespace velmarind::config
