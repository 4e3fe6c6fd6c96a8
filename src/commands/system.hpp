#pragma once
// The immediate commands that need nothing but the machine and the opener:
// system information, cancelling, and opening the output folder or the log.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/opener.hpp"
#include "commands/records.hpp"

namespace velmarind::commands {

inline constexpr std::string_view DEFAULT_OUTPUT_FOLDER_NAME = "Archivos Convertidos";

inline constexpr std::string_view NO_OUTPUT_DIRECTORY_YET = "Todavía no hay una carpeta de destino para abrir";
inline constexpr std::string_view OUTPUT_DIRECTORY_GONE = "La carpeta de destino ya no existe: {}";
inline constexpr std::string_view CONVERSION_LOG_MISSING = "El log técnico todavía no existe: {}";

// From the machine's answers: defaultThreads is one less than the
// processors but at least 1; the output folder goes on the Desktop, else in
// the home folder, else it is the bare name.
SystemInfo system_info_from(std::uint32_t processors, const std::optional<std::filesystem::path>& desktop,
                            const std::optional<std::filesystem::path>& home);
SystemInfo get_system_info();

// "Velmarind/conversion.log" under the data home, else under the temporary
// folder. Nothing is created.
std::filesystem::path conversion_log_path_from(const std::optional<std::filesystem::path>& data_home,
                                               const std::filesystem::path& temp);
std::filesystem::path build_conversion_log_path();

class RunCancels;

// Stops every run started so far from starting further jobs.
void cancel_conversion(RunCancels& runs);

// `last` is a copy of LastOutputDirectory, taken by the caller under its
// lock; the error is the reply for the page.
std::expected<void, std::string> open_output_directory(const std::optional<std::filesystem::path>& last,
                                                       Opener& opener);

std::expected<void, std::string> open_conversion_log(const std::filesystem::path& logPath, Opener& opener);
std::expected<void, std::string> open_conversion_log(Opener& opener);

}  // namespace velmarind::commands
