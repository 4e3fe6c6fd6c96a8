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

void forget(LivePartialFiles& live, const std::filesystem::path& path) {
  if (auto found = live.paths.find(path); found != live.paths.end()) live.paths.erase(found);
}

}  // namespace

PartialFile::~PartialFile() {
  if (!path_) return;
  auto& live = LivePartialFiles::get();
  std::lock_guard lock(live.lock);
  // Only a file that is still ours: never one that another program made
  // after taking this name for a stale one.
  if (!moved_ && (!file_.is_open() || file_.is_at(*path_))) (void)platform::remove_file(*path_);
  forget(live, *path_);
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
  for (;;) {
    const auto& partial = path();
    auto& live = LivePartialFiles::get();
    {
      // Under the lock, so that the exit's sweep either sees the file or
      // comes before it and refuses it.
      std::lock_guard lock(live.lock);
      if (live.closing) return std::unexpected(platform::SystemError::from_errno(ECANCELED));
      auto created = platform::create_fresh_file(partial);
      if (created) {
        file_ = std::move(*created);
        return {};
      }
      if (created.error().kind() != platform::ErrorKind::ResourceBusy || !next_output_) {
        return std::unexpected(created.error());
      }
      // Another program is writing this very output: the next name, then.
      forget(live, partial);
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

void abandon_partial_files() {
  auto& live = LivePartialFiles::get();
  std::lock_guard lock(live.lock);
  live.closing = true;
  for (const auto& path : live.paths) (void)platform::remove_file(path);
}

}  // namespace velmarind::engine
