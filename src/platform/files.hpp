#pragma once
// File operations as the engine and the commands need them, each reporting a
// SystemError with the errno it failed on. One rule holds for every call
// here: descriptors are close-on-exec, and a call interrupted by a signal is
// made again.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/system_error.hpp"

namespace velmarind::platform {

namespace fs = std::filesystem;

struct FileMetadata {
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  bool is_link = false;  // only when links are not followed
  // Which file it is: two paths with the same pair name one file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Metadata with links followed.
std::expected<FileMetadata, SystemError> read_metadata(const fs::path& path);
// Metadata of the entry itself: a link is described, not followed.
std::expected<FileMetadata, SystemError> read_entry_metadata(const fs::path& path);

// True when something (a file or a folder) is at the path, links followed;
// a broken link or an unreadable path counts as nothing.
bool exists_followed(const fs::path& path);

// True when the calling process may run the file.
bool is_executable(const fs::path& path);

// An open descriptor, closed when it goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int descriptor() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Up to buffer.size() bytes; 0 at the end.
  std::expected<std::size_t, SystemError> read_some(std::span<std::uint8_t> buffer) const;
  // As many bytes as the file holds, up to buffer.size().
  std::expected<std::size_t, SystemError> read_up_to(std::span<std::uint8_t> buffer) const;
  std::expected<void, SystemError> write_all(std::span<const std::uint8_t> bytes) const;
  // At an offset, the file position left where it was: for writers that go
  // back to fill in what they only know at the end.
  std::expected<void, SystemError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  std::expected<std::size_t, SystemError> read_up_to_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // Empties the file and goes back to its start.
  std::expected<void, SystemError> clear() const;
  // Appends the whole content of `source`, from its start.
  std::expected<void, SystemError> copy_from(const File& source) const;
  std::expected<FileMetadata, SystemError> metadata() const;
  // True when the entry at the path (not followed) is this very file.
  bool is_at(const fs::path& path) const;
  // Everything written so far, on the disk (fsync).
  std::expected<void, SystemError> sync() const;
  // A mark on the file itself (an extended attribute in the "user."
  // namespace), kept by the file system across a crash. Where the file
  // system keeps no such marks, setting one fails with Unsupported and the
  // file simply never reads as marked.
  std::expected<void, SystemError> set_mark(std::string_view mark) const;
  bool has_mark(std::string_view mark) const;
  std::expected<void, SystemError> remove_mark(std::string_view mark) const;  // none there is no error
  // Closing can report a delayed write error, so writers check it.
  std::expected<void, SystemError> close();

 private:
  int fd_ = -1;
};

struct ReadRules {
  bool follow_link = true;
  // A FIFO or a device opened this way cannot block the caller.
  bool without_waiting = false;
};
std::expected<File, SystemError> open_for_reading(const fs::path& path, ReadRules rules = {});

// A folder for this user alone, opened: made 0700 when missing (its parents
// must exist); one already there must be a folder, not a link, owned by this
// user.
std::expected<File, SystemError> open_private_folder(const fs::path& path);

// For appending only to the regular file `name` inside the open `folder`:
// made 0600 when missing, never truncated, opened without following a link
// and without waiting, so that a link, a FIFO or a device at the name is
// refused instead of being written through or blocking the caller.
std::expected<File, SystemError> open_for_appending(const File& folder, const fs::path& name);

// A source file opened once, for reading through this descriptor only: the
// open never waits (a FIFO or a device put at the name cannot block it),
// never follows a link at the name itself, and succeeds only for a regular
// file, which then reads as any other. A folder fails with IsADirectory, a
// link with FilesystemLoop, anything else that is not a regular file with
// Unsupported. The descriptor is numbered above 3 (the standard streams and
// the descriptor handed to a helper), so that a helper program can be given
// it at its own number.
std::expected<File, SystemError> open_source_file(const fs::path& path);

// The path by which a library, or a helper program that keeps the
// descriptor at the same number, reaches the open file itself, whatever has
// happened to its name since.
std::string descriptor_path(int descriptor);
// The descriptor a descriptor path names; none for any other text.
std::optional<int> descriptor_of_path(std::string_view path);

// A folder held open by descriptor (O_PATH), so that what is done in it by
// name stays in that folder after its path has come to name another place,
// or nothing.
class Folder {
 public:
  Folder() = default;
  static std::expected<Folder, SystemError> open(const fs::path& path);

  bool is_open() const { return fd_.is_open(); }
  int descriptor() const { return fd_.descriptor(); }
  // NotFound once the path no longer names this folder (moved, removed or
  // replaced).
  std::expected<void, SystemError> check_still_at(const fs::path& path) const;
  // The entry's path through the open folder (descriptor_path/name).
  fs::path entry_path(const std::string& name) const;
  // The entry's own metadata: a link is described, not followed.
  std::expected<FileMetadata, SystemError> entry_metadata(const std::string& name) const;

  // A file made anew at the name, created exclusively without following
  // links, readable and writable, locked (flock) for as long as it stays
  // open, and marked with `mark` where the file system keeps marks and
  // locks. Nothing already at the name is ever written through or removed,
  // with one exception: a regular file that carries `mark` and that no open
  // descriptor locks, one that was made this way and let go unfinished (its
  // maker crashed), is removed and the name taken. Otherwise a file that is
  // locked fails with ResourceBusy, anything else at the name with
  // AlreadyExists.
  std::expected<File, SystemError> create_fresh_file(const std::string& name, std::string_view mark) const;

  // Removes the entry only while it is still the file `file` describes.
  void remove_if_is(const std::string& name, const FileMetadata& file) const;
  // Moves an entry within the folder; `replace` false never replaces what
  // is at the target (AlreadyExists), even when it appears meanwhile.
  std::expected<void, SystemError> move_entry(const std::string& from, const std::string& to, bool replace) const;

 private:
  File fd_;
};

// Copies a file's bytes, replacing whatever file is at the target.
std::expected<void, SystemError> copy_file(const fs::path& from, const fs::path& to);

// The whole file's bytes, in one read.
std::expected<std::vector<std::uint8_t>, SystemError> read_file(const fs::path& path);

// Writes the bytes, creating the file or truncating it.
std::expected<void, SystemError> write_file(const fs::path& path, std::span<const std::uint8_t> bytes);

// Moves a file, replacing an existing file at the target.
std::expected<void, SystemError> move_file(const fs::path& from, const fs::path& to);

std::expected<void, SystemError> remove_file(const fs::path& path);

// One folder's listing, read entry by entry from an open descriptor.
class FolderListing {
 public:
  enum class Type : std::uint8_t { Directory, Link, Other, Unknown };

  // `follow_link` false refuses a link at the path itself.
  static std::expected<FolderListing, SystemError> open(const fs::path& folder, bool follow_link);

  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&&) = delete;
  FolderListing(const FolderListing&) = delete;
  ~FolderListing();

  // The next entry other than "." and ".."; none at the end (a listing that
  // fails part-way ends there too: what was listed stands). The name is not
  // copied: it stays valid (and ends in a NUL) until the next call.
  struct EntryView {
    std::string_view name;
    Type type;
  };
  std::optional<EntryView> next_entry();
  // An entry's own metadata (a link described, not followed), relative to
  // the open folder.
  std::expected<FileMetadata, SystemError> examine(const std::string& name) const;
  std::expected<FileMetadata, SystemError> examine(const EntryView& entry) const;

 private:
  explicit FolderListing(void* listing) : listing_(listing) {}
  void* listing_ = nullptr;  // DIR*
};

}  // namespace velmarind::platform
