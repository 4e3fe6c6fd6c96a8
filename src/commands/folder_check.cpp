/*
 * Proves an output folder usable by using it: the folder is created, a small probe file is written
 * into it and then removed. The cheap refusals come first, and the first error met is turned into
 * a reply for the page by folder_check_message.
 */
#include "commands/folder_check.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace velmarind::commands {

std::string folder_check_message(const std::filesystem::path& outputDir, const platform::SystemError& error) {
  using K = platform::ErrorKind;
  const std::string folder = platform::path_text(outputDir);
  std::string_view pattern;
  switch (error.kind()) {
    case K::NotFound: pattern = FOLDER_CHECK_MESSAGES.not_found; break;
    case K::PermissionDenied: pattern = FOLDER_CHECK_MESSAGES.permission_denied; break;
    case K::AlreadyExists: case K::NotADirectory: pattern = FOLDER_CHECK_MESSAGES.file_in_the_way; break;
    case K::StorageFull: pattern = FOLDER_CHECK_MESSAGES.storage_full; break;
    // Returned from here because this pattern takes two arguments, while the others share the
    // one-argument call below.
    default: return fmt::format(fmt::runtime(FOLDER_CHECK_MESSAGES.other), folder, error.text());
  }
  return fmt::format(fmt::runtime(pattern), folder);
}

std::expected<void, std::string> check_output_folder(const std::filesystem::path& outputDir) {
  if (outputDir.empty()) return std::unexpected(std::string(FOLDER_CHECK_MESSAGES.no_folder));
  // A failed metadata read is no refusal: the folder may not exist yet, and creating it below
  // gives the real answer.
  if (auto metadata = platform::read_metadata(outputDir); metadata && !metadata->is_directory) {
    return std::unexpected(fmt::format(fmt::runtime(FOLDER_CHECK_MESSAGES.not_a_folder), platform::path_text(outputDir)));
  }
  // Made before the folder, so a failure here leaves the disk unchanged.
  auto uuid = platform::new_uuid_v4();
  if (!uuid) return std::unexpected(folder_check_message(outputDir, uuid.error()));
  const auto probe = outputDir / fmt::format(fmt::runtime(PROBE_FILE_PATTERN), *uuid);

  auto checked = platform::create_folder_with_parents(outputDir);
  // The probe is tried only in a folder that was created or found, so checked keeps the first
  // error.
  if (checked) {
    constexpr std::array<std::uint8_t, 1> PROBE_BYTES = {'x'};
    checked = platform::write_file(probe, PROBE_BYTES);
  }
  // Removed whatever happened above; a probe that was never written is no error.
  (void)platform::remove_file(probe);
  if (!checked) return std::unexpected(folder_check_message(outputDir, checked.error()));
  return {};
}

}  // namespace velmarind::commands
