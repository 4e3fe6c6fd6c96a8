#pragma once
// The check a run's output folder passes before anything is converted:
// it is created with its parents, and a probe file proves it writable.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system_error.hpp"

namespace velmarind::commands {

// The probe's name, the {} being a new version-4 UUID.
inline constexpr std::string_view PROBE_FILE_PATTERN = ".velmarind-{}.tmp";

// The replies of a failed check; the first {} is the folder as plain text.
struct FolderCheckMessages {
  std::string_view not_a_folder;
  std::string_view not_found;
  std::string_view permission_denied;
  std::string_view file_in_the_way;  // AlreadyExists or NotADirectory
  std::string_view storage_full;
  std::string_view other;  // the second {} is the error's text
  std::string_view no_folder;  // an empty path: no folder was chosen
};

inline constexpr FolderCheckMessages FOLDER_CHECK_MESSAGES = {
    "{} es un archivo, no una carpeta. Elegí otra carpeta de destino.",
    "No se encontró {}. Conectá el disco o elegí otra carpeta de destino.",
    "No hay permiso para escribir en {}. Elegí otra carpeta de destino.",
    "Hay un archivo donde tendría que ir la carpeta {}. Elegí otra carpeta de destino.",
    "No queda espacio en {}. Liberá espacio o elegí otra carpeta de destino.",
    "No se pudo usar la carpeta {} ({}). Elegí otra carpeta de destino.",
    "Falta la carpeta de destino. Elegí una carpeta de destino.",
};

// The reply for an error of creating the folder or writing the probe.
std::string folder_check_message(const std::filesystem::path& outputDir, const platform::SystemError& error);

// Checks the folder exactly as sent; the error is the reply for the page. An
// empty path names no folder (it would be whatever folder the program was
// started in) and is refused. No probe file is left behind.
std::expected<void, std::string> check_output_folder(const std::filesystem::path& outputDir);

}  // namespace velmarind::commands
