/*
 * Carries a window configuration over to a GTK window through one run of setters, with the maximum
 * size and the icon applied only when they are present.
 */
#include "shell/window_geometry.hpp"

#include <string>

namespace velmarind::shell {

void apply_window_config(GtkWindow* window, const config::WindowConfig& config,
                         const std::optional<config::RgbaImage>& icon) {
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.inner_size.width, config.inner_size.height);
  GdkGeometry geometry{};
  // GTK reads just the geometry fields whose flag is set, so the maximum stays unlimited unless
  // its flag is added below.
  int hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = config.min_size.width;
  geometry.min_height = config.min_size.height;
  if (config.max_size) {
    geometry.max_width = config.max_size->width;
    geometry.max_height = config.max_size->height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (config.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focused);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  // These three are requests to the window manager; made before the window is shown, they take
  // effect when it appears.
  if (config.on_all_workspaces) gtk_window_stick(window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  // An icon with an empty side is skipped, since a pixbuf needs positive sizes. The pixels are
  // RGBA, 8 bits a channel, in rows without padding: 32 x 32 means 128 bytes a row and 4096 in
  // all.
  if (icon && icon->width > 0 && icon->height > 0) {
    GBytes* pixels = g_bytes_new(icon->pixels.data(), icon->pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
}

}  // namespace velmarind::shell
