#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace velmarind::platform {

namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(SystemError::from_errno(errno)); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a delayed write error, so the writers check it.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::expected<void, SystemError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<FileMetadata, SystemError> read_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return FileMetadata{static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode) != 0,
                      S_ISREG(st.st_mode) != 0};
}

bool exists_followed(const fs::path& path) { return read_metadata(path).has_value(); }

std::expected<void, SystemError> copy_file(const fs::path& from, const fs::path& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError::from_errno(EISDIR));
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return last_error();
  for (;;) {
    ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // Some file systems refuse sendfile; fall back to plain reads.
    std::uint8_t buffer[1 << 16];
    for (;;) {
      ssize_t r = ::read(in.get(), buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return last_error();
      if (r == 0) break;
      if (auto w = write_all(out.get(), buffer, static_cast<std::size_t>(r)); !w) return w;
    }
    break;
  }
  if (!out.close()) return last_error();
  return {};
}

std::expected<std::vector<std::uint8_t>, SystemError> read_file(const fs::path& path) {
  Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError::from_errno(EISDIR));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::uint8_t buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::expected<void, SystemError> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return last_error();
  if (auto w = write_all(out.get(), bytes.data(), bytes.size()); !w) return w;
  if (!out.close()) return last_error();
  return {};
}

std::expected<void, SystemError> move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::expected<void, SystemError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

}  // namespace velmarind::platform
