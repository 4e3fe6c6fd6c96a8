#pragma once
// File operations as the engine and the commands need them, each reporting a
// SystemError with the errno it failed on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/system_error.hpp"

namespace velmarind::platform {

namespace fs = std::filesystem;

struct FileMetadata {
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
};

// Metadata with links followed.
std::expected<FileMetadata, SystemError> read_metadata(const fs::path& path);

// True when something (a file or a folder) is at the path, links followed;
// a broken link or an unreadable path counts as nothing.
bool exists_followed(const fs::path& path);

// Copies a file's bytes, replacing whatever file is at the target.
std::expected<void, SystemError> copy_file(const fs::path& from, const fs::path& to);

// The whole file's bytes, in one read.
std::expected<std::vector<std::uint8_t>, SystemError> read_file(const fs::path& path);

// Writes the bytes, creating the file or truncating it.
std::expected<void, SystemError> write_file(const fs::path& path, std::span<const std::uint8_t> bytes);

// Moves a file, replacing an existing file at the target.
std::expected<void, SystemError> move_file(const fs::path& from, const fs::path& to);

std::expected<void, SystemError> remove_file(const fs::path& path);

}  // namespace velmarind::platform
