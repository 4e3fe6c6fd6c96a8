#include "shell/opener.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <system_error>

namespace velmarind::shell {

std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& path) {
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(path, ignored);
  GError* error = nullptr;
  const std::unique_ptr<gchar, decltype(&g_free)> uri(
      g_filename_to_uri((absolute.empty() ? path : absolute).c_str(), nullptr, &error), &g_free);
  if (uri && g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    return {};
  }
  std::string message = error != nullptr ? error->message : "no se pudo abrir la ruta";
  g_clear_error(&error);
  return std::unexpected(std::move(message));
}

}  // namespace velmarind::shell
