#pragma once
// Creating a folder together with its missing parents.

#include <expected>
#include <filesystem>

#include "platform/system_error.hpp"

namespace velmarind::platform {

// Creates the folder and every missing folder above it; an existing folder
// is no error, and an empty path is the current folder. Climbs only past
// parents that are missing (ENOENT) and never creates a root, so a missing
// mount gives NotFound and a file among the parents AlreadyExists or
// NotADirectory.
std::expected<void, SystemError> create_folder_with_parents(const std::filesystem::path& path);

}  // namespace velmarind::platform
