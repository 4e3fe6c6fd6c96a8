/*
 * Wraps the Linux file calls so that failures come back as a SystemError made from errno and an
 * open descriptor has one owner that closes it. File reads, writes, copies and marks through its
 * descriptor. Folder keeps a folder open and works on entries relative to it, so its work stays in
 * that folder even if the path later leads elsewhere. A fresh file there is locked and marked
 * while it is written, which lets a later run tell an abandoned leftover from a file in use or one
 * of somebody else's. FolderListing walks a folder's entries one at a time.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace velmarind::platform {

namespace {

// Has to come straight after the failing call, because any other library call in between may
// change errno. In a return statement it is read before the local File objects close their
// descriptors.
std::unexpected<SystemError> last_error() { return std::unexpected(SystemError::from_errno(errno)); }

// The one rule for system calls: one interrupted by a signal is made again.
template <class Call>
auto again_on_interrupt(Call call) {
  // Calls must report failure as a negative result, since errno means nothing after a success. The
  // result keeps the call's own type, so a large ssize_t count is not narrowed here.
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

FileMetadata metadata_of(const struct stat& st) {
  return FileMetadata{static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode) != 0, S_ISREG(st.st_mode) != 0,
                      S_ISLNK(st.st_mode) != 0, static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
}

// O_CLOEXEC is added to whatever the caller asks, so a program started later does not inherit the
// descriptor. The mode counts only when the flags include O_CREAT, and the umask still applies to
// it.
std::expected<File, SystemError> open_file(const fs::path& path, int flags, mode_t mode = 0) {
  const int fd = again_on_interrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return File(fd);
}

std::expected<File, SystemError> open_in(int folder, const std::string& name, int flags, mode_t mode = 0) {
  const int fd = again_on_interrupt([&] { return ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return File(fd);
}

// Marks live in the user namespace, the one an unprivileged program may set.
std::string mark_attribute(std::string_view mark) { return "user." + std::string(mark); }

bool marks_unsupported(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS; }

// An inode number is unique only within its device, so both must match.
bool same_file(const FileMetadata& a, const FileMetadata& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace

// Links are followed, so a dangling link fails with ENOENT; read_entry_metadata describes the link
// itself instead, and is the one of the two that can report a link.
std::expected<FileMetadata, SystemError> read_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return metadata_of(st);
}

std::expected<FileMetadata, SystemError> read_entry_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return metadata_of(st);
}

// Any failure reads as false, a dangling link or a parent folder that may not be searched
// included.
bool exists_followed(const fs::path& path) { return read_metadata(path).has_value(); }

// Also true for a folder that may be entered, so it does not prove that the path is a program.
bool is_executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// Without the self check, a file moved onto itself would close its own descriptor. Setting the
// other side to -1 keeps the descriptor from being closed twice.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, SystemError> File::read_some(std::span<std::uint8_t> buffer) const {
  const ssize_t n = again_on_interrupt([&] { return ::read(fd_, buffer.data(), buffer.size()); });
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

// One read may give less than asked, so it goes on until the buffer is full or the file ends. With
// 6 bytes left and room for 10, it reads 6, then 0, and returns 6: a short count means the end,
// not a failure.
std::expected<std::size_t, SystemError> File::read_up_to(std::span<std::uint8_t> buffer) const {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read_some(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// A write may take only part: if 60 of 100 bytes go through, the span shrinks to the other 40.
// After a failure, the part already written stays in the file.
std::expected<void, SystemError> File::write_all(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = again_on_interrupt([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (n < 0) return last_error();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Leaves the file position alone, unlike write_all. Not for a descriptor opened with O_APPEND,
// where Linux's pwrite ignores the offset and writes at the end.
std::expected<void, SystemError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = again_on_interrupt(
        [&] { return ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (n < 0) return last_error();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<std::size_t, SystemError> File::read_up_to_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = again_on_interrupt([&] {
      return ::pread(fd_, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    });
    if (n < 0) return last_error();
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::expected<void, SystemError> File::clear() const {
  if (again_on_interrupt([&] { return ::ftruncate(fd_, 0); }) != 0) return last_error();
  // Truncating does not move the position; without this seek the next write_all would start at the
  // old one and leave a gap of zeros before it.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return last_error();
  return {};
}

std::expected<void, SystemError> File::copy_from(const File& source) const {
  // sendfile advances this variable instead of the source's own position, so the copy starts at
  // the source's first byte wherever it was read before. The target is written at its current
  // position.
  off_t offset = 0;
  for (;;) {
    const ssize_t n =
        again_on_interrupt([&] { return ::sendfile(fd_, source.descriptor(), &offset, std::size_t{1} << 30); });
    if (n > 0) continue;
    if (n == 0) return {};
    // These two codes mean that sendfile does not serve this pair of files, and lead to the plain
    // copy below; others are real failures.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    break;
  }
  // Some file systems refuse sendfile; plain reads then, from where it stopped.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    // Both ways of copying move `offset` and the target's position by the same amount, so nothing
    // is repeated or skipped at the change.
    auto n = source.read_up_to_at(static_cast<std::uint64_t>(offset), buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = write_all(std::span(buffer).first(*n)); !w) return w;
    offset += static_cast<off_t>(*n);
  }
}

std::expected<FileMetadata, SystemError> File::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return metadata_of(st);
}

std::expected<void, SystemError> File::sync() const {
  if (again_on_interrupt([&] { return ::fsync(fd_); }) != 0) return last_error();
  return {};
}

std::expected<void, SystemError> File::set_mark(std::string_view mark) const {
  const std::string attribute = mark_attribute(mark);
  // XATTR_CREATE makes a mark that is already there fail with EEXIST. The value "1" carries
  // nothing, as has_mark looks only for the attribute's presence.
  if (::fsetxattr(fd_, attribute.c_str(), "1", 1, XATTR_CREATE) != 0) {
    // Folds the codes for missing support into ENOTSUP, so a caller has one to test for.
    return std::unexpected(SystemError::from_errno(marks_unsupported(errno) ? ENOTSUP : errno));
  }
  return {};
}

bool File::has_mark(std::string_view mark) const {
  // A size of 0 asks only for the value's length. Every failure reads as unmarked, lack of support
  // included.
  return ::fgetxattr(fd_, mark_attribute(mark).c_str(), nullptr, 0) >= 0;
}

std::expected<void, SystemError> File::remove_mark(std::string_view mark) const {
  // A mark that was never there, or could not be, counts as removed, so the call may be repeated.
  if (::fremovexattr(fd_, mark_attribute(mark).c_str()) != 0 && errno != ENODATA && !marks_unsupported(errno)) {
    return last_error();
  }
  return {};
}

// Reports what the destructor would swallow, such as a write error that only shows at closing. The
// descriptor is forgotten first, so the destructor does nothing more and a second call succeeds.
std::expected<void, SystemError> File::close() {
  const int fd = fd_;
  fd_ = -1;
  // Linux frees the descriptor even when close reports EINTR: never again.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::expected<File, SystemError> open_for_reading(const fs::path& path, ReadRules rules) {
  int flags = O_RDONLY | O_NOCTTY;
  // This refuses a link only as the last part of the path; links among the parent folders are
  // still followed.
  if (!rules.follow_link) flags |= O_NOFOLLOW;
  // Lets a FIFO with no writer open at once instead of waiting. The flag stays on the descriptor,
  // unlike in open_source_file.
  if (rules.without_waiting) flags |= O_NONBLOCK;
  return open_file(path, flags);
}

std::expected<File, SystemError> open_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  // Whatever was made there first (by anyone) is judged by what it is once
  // opened: a link is refused by the open itself.
  auto folder = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return folder;
  struct stat st {};
  if (::fstat(folder->descriptor(), &st) != 0) return last_error();
  // The owner is read from the open descriptor, so the folder judged is the very one returned,
  // whatever happens to the path.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(SystemError::with_message(ErrorKind::PermissionDenied, "la carpeta es de otro usuario"));
  }
  return folder;
}

std::expected<File, SystemError> open_for_appending(const File& folder, const fs::path& name) {
  const int fd = again_on_interrupt([&] {
    // The name is taken relative to the folder; openat would ignore the folder for an absolute
    // one. With O_NONBLOCK, a FIFO without a reader fails here instead of blocking.
    return ::openat(folder.descriptor(), name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  });
  if (fd < 0) return last_error();
  // Owned before the checks, so that each early return closes it.
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(SystemError::with_message(ErrorKind::InvalidInput, "no es un archivo común"));
  }
  return file;
}

std::expected<File, SystemError> open_source_file(const fs::path& path) {
  auto opened = open_file(path, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return opened;
  auto status = opened->metadata();
  if (!status) return std::unexpected(status.error());
  if (status->is_directory) return std::unexpected(SystemError::from_errno(EISDIR));
  if (!status->is_regular) return std::unexpected(SystemError::from_errno(ENOTSUP));
  // Waiting is harmless for a regular file, and what its readers expect.
  const int flags = ::fcntl(opened->descriptor(), F_GETFL);
  // The current flags are read first so that only O_NONBLOCK is taken away.
  if (flags < 0 || ::fcntl(opened->descriptor(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  if (opened->descriptor() > 3) return opened;
  // Gives a duplicate at the lowest free number from 4 up, so the result is never 0 to 3; the low
  // original closes when `opened` goes.
  const int moved = ::fcntl(opened->descriptor(), F_DUPFD_CLOEXEC, 4);
  if (moved < 0) return last_error();
  return File(moved);
}

constexpr std::string_view DESCRIPTOR_FOLDER = "/proc/self/fd/";

std::string descriptor_path(int descriptor) { return std::string(DESCRIPTOR_FOLDER) + std::to_string(descriptor); }

std::optional<int> descriptor_of_path(std::string_view path) {
  if (!path.starts_with(DESCRIPTOR_FOLDER)) return std::nullopt;
  path.remove_prefix(DESCRIPTOR_FOLDER.size());
  int fd = 0;
  const auto [end, error] = std::from_chars(path.data(), path.data() + path.size(), fd);
  // The whole rest must be one number: "/proc/self/fd/7" gives 7, while "/proc/self/fd/7/x" stops
  // at the slash and gives none. An empty rest, a number too large for int and "-1" give none as
  // well.
  if (error != std::errc() || end != path.data() + path.size() || path.empty() || path[0] == '+' || fd < 0) {
    return std::nullopt;
  }
  return fd;
}

std::expected<Folder, SystemError> Folder::open(const fs::path& path) {
  // O_PATH needs no read permission on the folder; the descriptor serves as a base for entry calls
  // but cannot be listed. An empty path, the parent of a bare file name, means the current folder.
  auto opened = open_file(path.empty() ? fs::path(".") : path, O_PATH | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  Folder folder;
  folder.fd_ = std::move(*opened);
  return folder;
}

std::expected<void, SystemError> Folder::check_still_at(const fs::path& path) const {
  auto mine = fd_.metadata();
  if (!mine) return std::unexpected(mine.error());
  auto named = read_metadata(path.empty() ? fs::path(".") : path);
  // A path that cannot be examined for whatever reason is reported like one that leads to another
  // folder, as ENOENT.
  if (!named || !same_file(*mine, *named)) return std::unexpected(SystemError::from_errno(ENOENT));
  return {};
}

// Descriptor 5 and "a.png" give "/proc/self/fd/5/a.png". It holds only within this process and
// while this Folder is open.
fs::path Folder::entry_path(const std::string& name) const { return fs::path(descriptor_path(descriptor())) / name; }

std::expected<FileMetadata, SystemError> Folder::entry_metadata(const std::string& name) const {
  struct stat st {};
  if (::fstatat(descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return metadata_of(st);
}

// Creates the file, or first clears a leftover that bears the mark and is locked by nobody. Other
// entries at the name stay untouched and give EEXIST, or EBUSY for a marked file still locked. The
// rounds are for a name that changes between two steps.
std::expected<File, SystemError> Folder::create_fresh_file(const std::string& name, std::string_view mark) const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL makes looking and creating one step, and fails on a link at the name even when it
    // dangles.
    auto made = open_in(descriptor(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (made) {
      // Held while the file is written, so that nobody takes it for one let
      // go; only a held file is marked. Unmarked (no lock, no marks on this
      // file system), it is merely never cleared by anyone.
      if (::flock(made->descriptor(), LOCK_EX | LOCK_NB) == 0) (void)made->set_mark(mark);
      return made;
    }
    if (made.error().code() != EEXIST) return made;
    // Only a regular file is opened to be looked at: a FIFO or a device at
    // the name is never opened at all.
    auto there = entry_metadata(name);
    if (!there) {
      if (there.error().code() == ENOENT) continue;  // gone meanwhile
      return std::unexpected(there.error());
    }
    if (!there->is_regular) return std::unexpected(SystemError::from_errno(EEXIST));
    auto held = open_in(descriptor(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!held) {
      if (held.error().code() == ENOENT) continue;
      return std::unexpected(SystemError::from_errno(EEXIST));
    }
    // Asked again of the open file, because the name may have passed to another one since the
    // first look.
    auto status = held->metadata();
    if (!status || !status->is_regular) return std::unexpected(SystemError::from_errno(EEXIST));
    if (!held->has_mark(mark)) return std::unexpected(SystemError::from_errno(EEXIST));
    // The maker's lock lasts as long as its descriptor is open and goes when its process ends, so
    // a refused lock means the file is still in use.
    if (::flock(held->descriptor(), LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected(SystemError::from_errno(errno == EWOULDBLOCK ? EBUSY : EEXIST));
    }
    auto named = entry_metadata(name);
    // The lock belongs to the file, not to its name, so the name must still lead to the locked
    // file before it is removed.
    if (!named || !same_file(*named, *status)) continue;  // replaced meanwhile
    if (::unlinkat(descriptor(), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  }
  return std::unexpected(SystemError::from_errno(EEXIST));
}

// A file that has since taken the name is kept. Nothing is reported, whether the name is missing
// or the removal fails.
void Folder::remove_if_is(const std::string& name, const FileMetadata& file) const {
  auto named = entry_metadata(name);
  if (named && same_file(*named, file)) (void)::unlinkat(descriptor(), name.c_str(), 0);
}

std::expected<void, SystemError> Folder::move_entry(const std::string& from, const std::string& to,
                                                    bool replace) const {
  const int folder = descriptor();
  if (replace) {
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return last_error();
    return {};
  }
  // The kernel checks and renames in one step here, so a taken name fails with EEXIST and keeps
  // its file.
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without the flag: a hard link is just as exclusive.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
    (void)::unlinkat(folder, from.c_str(), 0);
    return {};
  }
  // Only the three codes that say links cannot be made lead on to the last way; a taken name ends
  // here with EEXIST.
  if (errno == EEXIST || (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)) return last_error();
  // Nor links (FAT and the like): the best that is left is to look first.
  if (entry_metadata(to)) return std::unexpected(SystemError::from_errno(EEXIST));
  if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return last_error();
  return {};
}

bool File::is_at(const fs::path& path) const {
  auto mine = metadata();
  auto named = read_entry_metadata(path);
  // The path's last link is not followed, so a link that points to this file gives false.
  return mine && named && mine->device == named->device && mine->inode == named->inode;
}

std::expected<void, SystemError> copy_file(const fs::path& from, const fs::path& to) {
  // The source is opened first, so a missing one never creates the target.
  auto in = open_for_reading(from);
  if (!in) return std::unexpected(in.error());
  auto status = in->metadata();
  if (!status) return std::unexpected(status.error());
  if (status->is_directory) return std::unexpected(SystemError::from_errno(EISDIR));
  auto out = open_file(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return std::unexpected(out.error());
  if (auto copied = out->copy_from(*in); !copied) return copied;
  // Closed by hand so that a late write error reaches the caller.
  return out->close();
}

std::expected<std::vector<std::uint8_t>, SystemError> read_file(const fs::path& path) {
  auto in = open_for_reading(path);
  if (!in) return std::unexpected(in.error());
  auto status = in->metadata();
  if (!status) return std::unexpected(status.error());
  if (status->is_directory) return std::unexpected(SystemError::from_errno(EISDIR));
  std::vector<std::uint8_t> bytes;
  // The size is only a first guess: files under /proc report 0, and a file may grow meanwhile, so
  // the loop reads until the end.
  bytes.reserve(static_cast<std::size_t>(status->size));
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    auto n = in->read_some(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return bytes;
}

std::expected<void, SystemError> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto out = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return std::unexpected(out.error());
  if (auto w = out->write_all(bytes); !w) return w;
  return out->close();
}

// An existing target file is replaced in one step. Across file systems it fails with EXDEV, and no
// copy is tried instead.
std::expected<void, SystemError> move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::expected<void, SystemError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::expected<FolderListing, SystemError> FolderListing::open(const fs::path& folder, bool follow_link) {
  auto opened = open_file(folder, O_RDONLY | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW));
  if (!opened) return std::unexpected(opened.error());
  // The descriptor passes to the listing only on success; after a failure `opened` still owns and
  // closes it.
  DIR* listing = ::fdopendir(opened->descriptor());
  if (listing == nullptr) return last_error();
  (void)opened->release();  // the listing owns it now
  return FolderListing(listing);
}

// A listing that was moved from holds null: its destructor skips it, but next_entry and examine
// must not be called on it.
FolderListing::FolderListing(FolderListing&& other) noexcept : listing_(other.listing_) { other.listing_ = nullptr; }

FolderListing::~FolderListing() {
  if (listing_ != nullptr) ::closedir(static_cast<DIR*>(listing_));
}

// The name is a view into readdir's own record, which the next call may overwrite; copy it to keep
// it longer.
std::optional<FolderListing::EntryView> FolderListing::next_entry() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(listing_));
    if (entry == nullptr) return std::nullopt;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Type type = Type::Other;
    switch (entry->d_type) {
      case DT_DIR: type = Type::Directory; break;
      case DT_LNK: type = Type::Link; break;
      // Some file systems do not tell the type in the listing; examine finds it out. Regular files
      // come back as Other, together with FIFOs, sockets and devices.
      case DT_UNKNOWN: type = Type::Unknown; break;
      default: break;
    }
    return EntryView{name, type};
  }
}

std::expected<FileMetadata, SystemError> FolderListing::examine(const std::string& name) const {
  struct stat st {};
  if (::fstatat(::dirfd(static_cast<DIR*>(listing_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return metadata_of(st);
}

std::expected<FileMetadata, SystemError> FolderListing::examine(const EntryView& entry) const {
  struct stat st {};
  // Passes the view's start as a C string, which works because it covers the whole NUL-terminated
  // name; a shortened view would still name the full entry. Call it before the next next_entry.
  if (::fstatat(::dirfd(static_cast<DIR*>(listing_)), entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  return metadata_of(st);
}

}  // namespace velmarind::platform
