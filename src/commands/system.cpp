/*
 * Works out the machine-dependent defaults and opens finished output, keeping decisions apart from
 * lookups. The system information and the log path are each computed by a function that takes the
 * machine's answers as arguments, with a thin wrapper that asks platform for them. Both open
 * commands check the target on disk first, so the opener is called only for something that was
 * there a moment before.
 */
#include "commands/system.hpp"

#include "commands/convert.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"

namespace velmarind::commands {

SystemInfo system_info_from(std::uint32_t processors, const std::optional<std::filesystem::path>& desktop,
                            const std::optional<std::filesystem::path>& home) {
  SystemInfo info;
  info.cpuCores = processors;
  // The count is unsigned, so it is compared before subtracting: 8 gives 7, while 1 and 0 both
  // give 1 instead of 0 or a wrapped value.
  info.defaultThreads = processors > 1 ? processors - 1 : 1;
  if (desktop) {
    info.defaultOutputDir = *desktop / DEFAULT_OUTPUT_FOLDER_NAME;
  } else if (home) {
    info.defaultOutputDir = *home / DEFAULT_OUTPUT_FOLDER_NAME;
  } else {
    // A relative path, so where it lands depends on the process's current directory.
    info.defaultOutputDir = DEFAULT_OUTPUT_FOLDER_NAME;
  }
  return info;
}

SystemInfo get_system_info() {
  return system_info_from(platform::logical_processor_count(), platform::desktop_folder(), platform::home_folder());
}

std::filesystem::path conversion_log_path_from(const std::optional<std::filesystem::path>& data_home,
                                               const std::filesystem::path& temp) {
  return data_home.value_or(temp) / "Velmarind" / "conversion.log";
}

std::filesystem::path build_conversion_log_path() {
  return conversion_log_path_from(platform::data_home_folder(), platform::temp_folder());
}

void cancel_conversion(RunCancels& runs) { runs.cancel_all(); }

std::expected<void, std::string> open_output_directory(const std::optional<std::filesystem::path>& last,
                                                       Opener& opener) {
  // Has to come first, since the lines below dereference `last`.
  if (!last) return std::unexpected(std::string(NO_OUTPUT_DIRECTORY_YET));
  auto metadata = platform::read_metadata(*last);
  if (!metadata || !metadata->is_directory) {
    return std::unexpected(fmt::format(fmt::runtime(OUTPUT_DIRECTORY_GONE), platform::path_text(*last)));
  }
  return opener.open_path(*last);
}

std::expected<void, std::string> open_conversion_log(const std::filesystem::path& logPath, Opener& opener) {
  auto metadata = platform::read_metadata(logPath);
  // A folder standing at the log's path gets the same reply as a failed lookup.
  if (!metadata || !metadata->is_regular) {
    return std::unexpected(fmt::format(fmt::runtime(CONVERSION_LOG_MISSING), platform::path_text(logPath)));
  }
  return opener.open_path(logPath);
}

std::expected<void, std::string> open_conversion_log(Opener& opener) {
  return open_conversion_log(build_conversion_log_path(), opener);
}

}  // namespace velmarind::commands
