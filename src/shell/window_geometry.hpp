#pragma once
// The window as the configuration declares it: title, sizes, placement,
// decorations and icon.

#include <gtk/gtk.h>

#include <optional>

#include "config/application_context.hpp"

namespace velmarind::shell {

void apply_window_config(GtkWindow* window, const config::WindowConfig& config,
                         const std::optional<config::RgbaImage>& icon);

}  // namespace velmarind::shell
