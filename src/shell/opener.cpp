/*
 * Launches the desktop's default program for a path and turns a failed launch into one Spanish
 * sentence. open_path() hands GIO a file URI; on failure it keeps the error code and lets
 * open_failure_text() choose the sentence from that code and the kind of thing the path is. The
 * kind is looked up only after a failure.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <system_error>

namespace velmarind::shell {

namespace {

OpenedKind opened_kind(GFile* file) {
  const std::unique_ptr<GFileInfo, decltype(&g_object_unref)> info(
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                        G_FILE_QUERY_INFO_NONE, nullptr, nullptr),
      &g_object_unref);
  // A failed query leaves info null, and the kind then counts as OtherFile.
  if (!info) return OpenedKind::OtherFile;
  if (g_file_info_get_file_type(info.get()) == G_FILE_TYPE_DIRECTORY) return OpenedKind::Folder;
  const char* type = g_file_info_get_content_type(info.get());
  // Content types form a hierarchy, so subtypes of text/plain count as text too.
  return type != nullptr && g_content_type_is_a(type, "text/plain") ? OpenedKind::TextFile : OpenedKind::OtherFile;
}

}  // namespace

std::string open_failure_text(int gio_code, OpenedKind kind) {
  switch (gio_code) {
    case G_IO_ERROR_NOT_SUPPORTED:
      switch (kind) {
        case OpenedKind::Folder:
          return "No hay ningún programa registrado para abrir carpetas";
        case OpenedKind::TextFile:
          return "No hay ningún programa registrado para abrir archivos de texto";
        case OpenedKind::OtherFile:
          return "No hay ningún programa registrado para abrir este tipo de archivo";
      }
      break;
    case G_IO_ERROR_NOT_FOUND:
      return kind == OpenedKind::Folder ? "La carpeta ya no está" : "El archivo ya no está";
    case G_IO_ERROR_PERMISSION_DENIED:
      return "No hay permiso para abrirlo";
    default:
      break;
  }
  return "No se pudo iniciar el programa que lo abre";
}

std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload gives an empty path on failure instead of throwing; the path as given
  // is then used.
  const auto absolute = std::filesystem::absolute(path, ignored);
  const std::unique_ptr<GFile, decltype(&g_object_unref)> file(
      g_file_new_for_path((absolute.empty() ? path : absolute).c_str()), &g_object_unref);
  const std::unique_ptr<gchar, decltype(&g_free)> uri(g_file_get_uri(file.get()), &g_free);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    return {};
  }
  // GIO's own texts are English and name no next step: only the code is kept.
  const int code = error != nullptr && error->domain == G_IO_ERROR ? error->code : G_IO_ERROR_FAILED;
  g_clear_error(&error);
  return std::unexpected(open_failure_text(code, opened_kind(file.get())));
}

}  // namespace velmarind::shell
