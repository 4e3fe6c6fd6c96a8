// The build-time configuration and the page's permissions as the shell
// enforces them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/application_context.hpp"
#include "shell/permissions.hpp"

namespace velmarind::config {
namespace {

TEST(ShellConfiguration, IdentityWindowAndPackage) {
  const auto context = build_application_context(ASSET_TABLE, APP_ICON_PNG);
  EXPECT_EQ(context.identity.product_name, "Velmarind");
  EXPECT_EQ(context.identity.version, "1.0.0");
  EXPECT_EQ(context.identity.identifier, "app.velmarind.desktop");

  // An ASSERT, because front() on an empty list is undefined.
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& window = context.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Velmarind");
  EXPECT_EQ(window.inner_size.width, 880);
  EXPECT_EQ(window.inner_size.height, 640);
  EXPECT_EQ(window.min_size.width, 640);
  EXPECT_EQ(window.min_size.height, 520);
  EXPECT_FALSE(window.max_size.has_value());
  EXPECT_FALSE(window.centered);
  EXPECT_TRUE(window.resizable);
  EXPECT_TRUE(window.decorated);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_TRUE(window.file_drop);
  EXPECT_FALSE(window.zoom_hotkeys);
  EXPECT_TRUE(window.javascript);
  EXPECT_FALSE(window.private_mode) << "local storage must survive a restart";
  // The flags are joined with ||, so one that is set fails the check without saying which.
  EXPECT_FALSE(window.fullscreen || window.maximized || window.always_on_top || window.always_on_bottom ||
               window.on_all_workspaces || window.skip_taskbar);

  EXPECT_EQ(context.package.name, "Velmarind");
  EXPECT_EQ(context.package.package_name, "velmarind");
  EXPECT_EQ(context.package.version.major, 1u);
  EXPECT_EQ(context.package.version.minor, 0u);
  EXPECT_EQ(context.package.version.patch, 0u);
  EXPECT_TRUE(context.package.version.pre_release.empty());
  EXPECT_TRUE(context.package.version.build.empty());
  EXPECT_TRUE(context.package.authors.empty());
  EXPECT_TRUE(context.package.description.empty());

  // Compares addresses, so an equal copy of the table would fail.
  EXPECT_EQ(context.assets, &ASSET_TABLE) << "the table is handed on, not copied";
  // The adjacent literals join into one string, so the space that closes a piece is part of the
  // expected policy. default-src 'none' covers every kind of resource that has no directive of its
  // own.
  EXPECT_EQ(context.security.content_security_policy,
            "default-src 'none'; script-src velmarind:; style-src velmarind:; font-src velmarind:; "
            "connect-src velmarind:; "
            "img-src velmarind: data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
      << "the page may load nothing but its own files";
  EXPECT_FALSE(context.security.extra_response_headers);
  EXPECT_EQ(context.build.dev_server_url, "http://localhost:1420");
  EXPECT_FALSE(context.build.use_dev_server) << "the released program always shows the built-in page";
  EXPECT_EQ(context.build.page_dist, "../dist");
  // Copied into a vector so that the names and their order are compared in one step.
  const std::vector<std::string_view> programs(context.installer.external_programs.begin(),
                                               context.installer.external_programs.end());
  EXPECT_EQ(programs, (std::vector<std::string_view>{"binaries/ffmpeg", "binaries/ffprobe"}));
  EXPECT_EQ(context.installer.icons.size(), 4u);
}

TEST(ShellConfiguration, DefaultWindowIconComesFromTheEmbeddedPicture) {
  const auto context = build_application_context(ASSET_TABLE, APP_ICON_PNG);
  ASSERT_TRUE(context.default_window_icon.has_value());
  const auto& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  // Four bytes a pixel, 262144 in all. It is an ASSERT because the lines below index into the
  // data.
  ASSERT_EQ(icon.pixels.size(), 256u * 256u * 4u);
  // The alpha value is the fourth byte of a pixel, so offset 3 is the transparency of the top left
  // corner.
  EXPECT_EQ(icon.pixels[3], 0) << "the corner outside the rounded sheet is transparent";
  // Row 128, column 128: (128 * 256 + 128) * 4 = 131584, with the alpha value three bytes further
  // on.
  const std::size_t centre = (128u * 256u + 128u) * 4u;
  EXPECT_EQ(icon.pixels[centre + 3], 255) << "the middle is opaque";
}

TEST(ShellConfiguration, UnreadableIconLeavesTheWindowWithoutOne) {
  const std::vector<std::uint8_t> not_png{'G', 'I', 'F', '8', '9', 'a', 0, 0};
  // Keeps the opening bytes of a real PNG, so unlike not_png it can't be refused by its signature
  // and has to fail later, in the decoding. In all three cases the context is still built and
  // merely lacks the icon.
  std::vector<std::uint8_t> truncated(APP_ICON_PNG.begin(), APP_ICON_PNG.begin() + 100);
  EXPECT_FALSE(build_application_context(ASSET_TABLE, not_png).default_window_icon.has_value());
  EXPECT_FALSE(build_application_context(ASSET_TABLE, truncated).default_window_icon.has_value());
  EXPECT_FALSE(build_application_context(ASSET_TABLE, {}).default_window_icon.has_value());
}

TEST(ShellConfiguration, SemanticVersions) {
  // The hyphen opens the pre-release part and the plus sign the build part; each runs on through
  // its own dots. The minor number 10 shows that numbers may have several digits.
  const auto full = parse_semantic_version("2.10.3-beta.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->major, 2u);
  EXPECT_EQ(full->minor, 10u);
  EXPECT_EQ(full->patch, 3u);
  EXPECT_EQ(full->pre_release, "beta.1");
  EXPECT_EQ(full->build, "build.7");
  // Exactly three numbers are needed, none with a leading zero, a sign or a letter, and a hyphen
  // or plus sign must have text after it.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1..0", "1.0.0-", "1.0.0+", "-1.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(ShellPermissions, TheMainPageMayCallWhatItIsGranted) {
  // A grant is looked up by where the call comes from: the label of the window, and whether the
  // page is the built-in one.
  const shell::PageOrigin main_page{.window_label = "main", .builtin_page = true};
  for (const char* operation : {"dialog:open", "dialog:message", "dialog:save", "event:listen", "event:unlisten",
                                "event:emit", "app:version", "window:inner-size", "window:is-maximized",
                                "window:internal-toggle-maximize", "webview:internal-toggle-devtools",
                                "path:join", "menu:new", "tray:set-tooltip", "resources:close"}) {
    EXPECT_TRUE(shell::is_permitted(PAGE_PERMISSIONS, main_page, operation)) << operation;
  }
}

TEST(ShellPermissions, OpenerAndEveryWindowChangeAreRefused) {
  const shell::PageOrigin main_page{.window_label = "main", .builtin_page = true};
  // The last four show that names are compared whole and exactly: other case, a trailing space, a
  // bare prefix and an empty name match no grant.
  for (const char* operation :
       {"opener:open-path", "opener:open-url", "opener:reveal-item-in-dir", "window:close", "window:destroy",
        "window:create", "window:set-title", "window:set-size", "window:set-position", "window:hide",
        "window:show", "window:set-focus", "window:maximize", "window:minimize", "window:set-fullscreen",
        "webview:create-webview", "webview:set-webview-size", "app:hide", "app:show", "app:exit",
        "app:set-app-theme", "DIALOG:OPEN", "dialog:open ", "dialog", ""}) {
    EXPECT_FALSE(shell::is_permitted(PAGE_PERMISSIONS, main_page, operation)) << operation;
  }
}

TEST(ShellPermissions, NoGrantHoldsForAnotherWindowOrARemotePage) {
  // Each call changes one thing about the permitted origin: another label, a page that is not
  // built in, and the right label in other case.
  EXPECT_FALSE(shell::is_permitted(PAGE_PERMISSIONS, {.window_label = "other", .builtin_page = true}, "dialog:open"));
  EXPECT_FALSE(shell::is_permitted(PAGE_PERMISSIONS, {.window_label = "main", .builtin_page = false}, "dialog:open"));
  EXPECT_FALSE(shell::is_permitted(PAGE_PERMISSIONS, {.window_label = "Main", .builtin_page = true}, "dialog:open"));
}

TEST(ShellPermissions, ADenialWinsOverAnyGrant) {
  constexpr std::string_view windows[]{"main"};
  constexpr std::string_view allow[]{"dialog:open", "event:listen"};
  constexpr std::string_view deny[]{"dialog:open"};
  // The first grant allows both operations on any page in the main window; the second only denies,
  // and applies to the built-in page alone.
  const PermissionGrant grants[]{
      {.windows = windows, .builtin_page_only = false, .allow = allow, .deny = {}},
      {.windows = windows, .builtin_page_only = true, .allow = {}, .deny = deny},
  };
  const PagePermissions permissions{grants};
  // Both grants apply to the built-in page, and the denial holds although the allowing grant comes
  // first in the list.
  EXPECT_FALSE(shell::is_permitted(permissions, {.window_label = "main", .builtin_page = true}, "dialog:open"));
  // The denial reaches no further than the operation it names.
  EXPECT_TRUE(shell::is_permitted(permissions, {.window_label = "main", .builtin_page = true}, "event:listen"));
  EXPECT_TRUE(shell::is_permitted(permissions, {.window_label = "main", .builtin_page = false}, "dialog:open"))
      << "the denial is limited to the built-in page; the other grant holds anywhere";
}

}  // namespace
}  // namespace velmarind::config
