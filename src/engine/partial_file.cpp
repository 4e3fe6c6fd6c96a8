#include "engine/partial_file.hpp"

#include <cerrno>

#include "engine/output_names.hpp"

namespace velmarind::engine {

void PartialFiles::forget(const std::filesystem::path& path) {
  if (auto found = paths_.find(path); found != paths_.end()) paths_.erase(found);
}

void PartialFiles::abandon_all() {
  std::lock_guard lock(lock_);
  closing_ = true;
  for (const auto& path : paths_) (void)platform::remove_file(path);
}

PartialFile::~PartialFile() {
  if (!path_) return;
  std::lock_guard lock(registry_.lock_);
  // Only a file that is still ours: never one that another program made
  // after taking this name for a stale one.
  if (!moved_ && (!file_.is_open() || file_.is_at(*path_))) (void)platform::remove_file(*path_);
  registry_.forget(*path_);
}

const std::filesystem::path& PartialFile::path() {
  if (!path_) {
    std::lock_guard lock(registry_.lock_);
    path_ = partial_path_for(output_path_);
    registry_.paths_.insert(*path_);
  }
  return *path_;
}

std::expected<void, platform::SystemError> PartialFile::create() {
  for (;;) {
    const auto& partial = path();
    {
      // Under the lock, so that the exit's sweep either sees the file or
      // comes before it and refuses it.
      std::lock_guard lock(registry_.lock_);
      if (registry_.closing_) return std::unexpected(platform::SystemError::from_errno(ECANCELED));
      auto created = platform::create_fresh_file(partial);
      if (created) {
        file_ = std::move(*created);
        return {};
      }
      if (created.error().kind() != platform::ErrorKind::ResourceBusy || !next_output_) {
        return std::unexpected(created.error());
      }
      // Another program is writing this very output: the next name, then.
      registry_.forget(partial);
      path_.reset();
    }
    output_path_ = next_output_();
  }
}

std::expected<void, platform::SystemError> PartialFile::move_to(const std::filesystem::path& target, bool replace) {
  const auto& partial = path();
  if (file_.is_open() && !file_.is_at(partial)) return std::unexpected(platform::SystemError::from_errno(ENOENT));
  auto moved = replace ? platform::move_file(partial, target) : platform::move_file_no_replace(partial, target);
  if (!moved) return moved;
  moved_ = true;
  // A delayed write error still fails the job, though its output stays.
  return file_.close();
}

}  // namespace velmarind::engine
