#include "engine/partial_file.hpp"

#include <cerrno>

#include "engine/output_names.hpp"

namespace velmarind::engine {

namespace {

using platform::SystemError;

std::filesystem::path output_folder(const std::filesystem::path& output_path) { return output_path.parent_path(); }

}  // namespace

void PartialFiles::abandon_all() {
  std::lock_guard lock(lock_);
  closing_ = true;
  // A file already moved no longer has its partial name: nothing goes then.
  for (const PartialFile* file : files_) file->folder_.remove_if_is(file->name_, *file->made_);
}

PartialFile::~PartialFile() {
  if (!made_) return;
  std::lock_guard lock(registry_.lock_);
  // Only the file made here: never one that took the name since.
  if (!moved_) folder_.remove_if_is(name_, *made_);
  registry_.files_.erase(this);
}

std::filesystem::path PartialFile::path() const { return partial_path_for(output_path_); }

std::filesystem::path PartialFile::in_folder(const std::filesystem::path& name) const {
  return folder_.entry_path(name.filename().native());
}

std::expected<void, SystemError> PartialFile::create() {
  for (;;) {
    {
      // Under the lock, so that the exit's sweep either sees the file or
      // comes before it and refuses it.
      std::lock_guard lock(registry_.lock_);
      if (registry_.closing_) return std::unexpected(SystemError::from_errno(ECANCELED));
      if (!folder_.is_open()) {
        auto opened = platform::Folder::open(output_folder(output_path_));
        if (!opened) return std::unexpected(opened.error());
        folder_ = std::move(*opened);
      }
      std::string name = path().filename().native();
      auto created = folder_.create_fresh_file(name, PARTIAL_FILE_MARK);
      if (created) {
        auto made = created->metadata();
        // A descriptor just opened always describes itself; were it not to,
        // the file would stay unclaimed rather than be removed unchecked.
        if (!made) return std::unexpected(made.error());
        file_ = std::move(*created);
        name_ = std::move(name);
        made_ = *made;
        registry_.files_.insert(this);
        return {};
      }
      const auto kind = created.error().kind();
      if ((kind != platform::ErrorKind::ResourceBusy && kind != platform::ErrorKind::AlreadyExists) || !next_output_) {
        return std::unexpected(created.error());
      }
    }
    // Someone else's file has the name, or another program writes there now:
    // the next output name, then.
    output_path_ = next_output_();
  }
}

std::expected<void, SystemError> PartialFile::move_to(const std::filesystem::path& target, bool replace) {
  if (!made_) return std::unexpected(SystemError::from_errno(ENOENT));
  if (file_.is_open()) {
    // An output under its name is a whole one: a write error that the file
    // system reports only when flushing or closing fails the job here.
    if (auto unmarked = file_.remove_mark(PARTIAL_FILE_MARK); !unmarked) return unmarked;
    if (auto synced = file_.sync(); !synced) return synced;
    if (auto closed = file_.close(); !closed) return closed;
  }
  if (auto here = folder_.check_still_at(output_folder(output_path_)); !here) return here;
  auto named = folder_.entry_metadata(name_);
  if (!named || named->device != made_->device || named->inode != made_->inode) {
    return std::unexpected(SystemError::from_errno(ENOENT));
  }
  auto moved = folder_.move_entry(name_, target.filename().native(), replace);
  if (!moved) return moved;
  moved_ = true;
  return {};
}

}  // namespace velmarind::engine
