#include "platform/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/files.hpp"

namespace velmarind::platform {

namespace {

// 0 when the folder exists afterwards (made now or already there as a
// folder), else the errno of the attempt.
int make_one(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error != ENOENT) {
    auto metadata = read_metadata(path);
    if (metadata && metadata->is_directory) return 0;
  }
  return error;
}

}  // namespace

std::expected<void, SystemError> create_folder_with_parents(const std::filesystem::path& path) {
  if (path.empty()) return {};
  int error = make_one(path);
  if (error == 0) return {};
  if (error != ENOENT) return std::unexpected(SystemError::from_errno(error));
  auto parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(SystemError::from_errno(error));
  if (auto above = create_folder_with_parents(parent); !above) return above;
  error = make_one(path);
  if (error != 0) return std::unexpected(SystemError::from_errno(error));
  return {};
}

}  // namespace velmarind::platform
