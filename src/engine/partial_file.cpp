#include "engine/partial_file.hpp"

#include <cerrno>
#include <mutex>
#include <set>

#include "engine/output_names.hpp"

namespace velmarind::engine {

namespace {

// The partial files of every job of the process, so that the exit can take
// away what the jobs it interrupts leave.
struct LivePartialFiles {
  std::mutex lock;
  std::multiset<std::filesystem::path> paths;
  bool closing = false;

  static LivePartialFiles& get() {
    static LivePartialFiles* live = new LivePartialFiles;  // outlives every job thread
    return *live;
  }
};

}  // namespace

PartialFile::~PartialFile() {
  if (!path_) return;
  auto& live = LivePartialFiles::get();
  std::lock_guard lock(live.lock);
  if (!moved_) (void)platform::remove_file(*path_);
  if (auto found = live.paths.find(*path_); found != live.paths.end()) live.paths.erase(found);
}

const std::filesystem::path& PartialFile::path() {
  if (!path_) {
    auto& live = LivePartialFiles::get();
    std::lock_guard lock(live.lock);
    path_ = partial_path_for(output_path_);
    live.paths.insert(*path_);
  }
  return *path_;
}

std::expected<void, platform::SystemError> PartialFile::create() {
  const auto& partial = path();
  auto& live = LivePartialFiles::get();
  // Under the lock, so that the exit's sweep either sees the file or comes
  // before it and refuses it.
  std::lock_guard lock(live.lock);
  if (live.closing) return std::unexpected(platform::SystemError::from_errno(ECANCELED));
  auto created = platform::create_fresh_file(partial);
  if (!created) return std::unexpected(created.error());
  file_ = std::move(*created);
  return {};
}

void abandon_partial_files() {
  auto& live = LivePartialFiles::get();
  std::lock_guard lock(live.lock);
  live.closing = true;
  for (const auto& path : live.paths) (void)platform::remove_file(path);
}

}  // namespace velmarind::engine
