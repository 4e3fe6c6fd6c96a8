#include "commands/conversion_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"

namespace velmarind::commands {

namespace {

std::string_view error_name(engine::ConversionError::Kind kind) {
  using K = engine::ConversionError::Kind;
  switch (kind) {
    case K::Missing: return "Missing";
    case K::Corrupt: return "Corrupt";
    case K::Protected: return "Protected";
    case K::Unsupported: return "Unsupported";
    case K::NoAudio: return "NoAudio";
    case K::EngineMissing: return "EngineMissing";
    case K::Failed: return "Failed";
    case K::Io: return "Io";
  }
  return "Unknown";
}

// Opens for appending (never truncating), then makes the line, so that its
// time is read just before it is written.
std::expected<void, platform::SystemError> append_line(const std::filesystem::path& log_path,
                                                       const std::function<std::string()>& make_line) {
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::SystemError::from_errno(errno));
  const std::string line = make_line();
  std::expected<void, platform::SystemError> result;
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(platform::SystemError::from_errno(errno));
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && result) result = std::unexpected(platform::SystemError::from_errno(errno));
  return result;
}

}  // namespace

std::string debug_system_error(const platform::SystemError& error) {
  using Form = platform::SystemError::Form;
  auto kind = platform::error_kind_name(error.kind());
  switch (error.form()) {
    case Form::Os:
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.code(), kind,
                         platform::quoted_form(error.message()));
    case Form::Kind:
      return fmt::format("Kind({})", kind);
    case Form::Message:
      return fmt::format("Error {{ kind: {}, message: {} }}", kind, platform::quoted_form(error.message()));
    case Form::Custom:
      return fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_system_error(*error.inner()));
  }
  return std::string(kind);
}

std::string debug_conversion_error(const engine::ConversionError& error) {
  using K = engine::ConversionError::Kind;
  switch (error.kind()) {
    case K::Failed: return fmt::format("Failed({})", platform::quoted_form(error.text()));
    case K::Io: return fmt::format("Io({})", debug_system_error(error.system_error()));
    default: return std::string(error_name(error.kind()));
  }
}

std::string conversion_log_line(std::uint64_t unix_seconds, const engine::JobSpec& job,
                                const std::filesystem::path& outputDir, const engine::ConversionError& error) {
  return fmt::format("{} | ERROR | source={} | output_dir={} | target={} | detail={}\n", unix_seconds,
                     platform::quoted_form(job.item.path.native()), platform::quoted_form(outputDir.native()),
                     platform::quoted_form(job.targetFormat), debug_conversion_error(error));
}

std::mutex& ConversionLogLock::get() {
  static std::mutex lock;
  return lock;
}

std::expected<void, platform::SystemError> append_conversion_log(const std::filesystem::path& logPath,
                                                                 const engine::JobSpec& job,
                                                                 const std::filesystem::path& outputDir,
                                                                 const engine::ConversionError& error) {
  std::lock_guard lock(ConversionLogLock::get());
  auto written = [&]() -> std::expected<void, platform::SystemError> {
    if (auto folder = logPath.parent_path(); !folder.empty()) {
      if (auto created = platform::create_folder_with_parents(folder); !created) return created;
    }
    return append_line(logPath,
                       [&] { return conversion_log_line(platform::unix_seconds_now(), job, outputDir, error); });
  }();
  if (!written) {
    fmt::print(stderr, "No se pudo escribir el log de conversión {}: {}\n", platform::path_text(logPath),
               written.error().text());
  }
  return written;
}

}  // namespace velmarind::commands
