/*
 * Turns a failed job into one line of text and appends it to the log on disk.
 * append_conversion_log holds the shared lock while append_line opens the folder and the file,
 * then calls back for the text. That text comes from conversion_log_line, which gets the error's
 * detail from debug_conversion_error and, for an Io error, from debug_system_error. A failed
 * append is told on the standard error stream and also returned, so the caller can ignore it.
 */
#include "commands/conversion_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "engine/target_format.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"

namespace velmarind::commands {

namespace {

// debug_conversion_error deals with Failed and Io itself, as they carry a payload, and comes here
// for the rest. "Unknown" is reached only by a value that is none of the enumerators.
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

// Opens for appending (never truncating) inside the log's own folder, kept
// private to the user, then makes the line, so that its time is read just
// before it is written. Nothing here waits on what is at the log's name.
std::expected<void, platform::SystemError> append_line(const std::filesystem::path& log_path,
                                                       const std::function<std::string()>& make_line) {
  // A bare file name has no parent, so "." stands in for it. For /a/b/x.log the folder is /a/b:
  // its parent /a is created here when missing, while /a/b itself is left to open_private_folder,
  // which keeps it private.
  const std::filesystem::path folder_path = log_path.has_parent_path() ? log_path.parent_path() : ".";
  if (auto parent = folder_path.parent_path(); !parent.empty() && !platform::exists_followed(parent)) {
    if (auto created = platform::create_folder_with_parents(parent); !created) return created;
  }
  auto folder = platform::open_private_folder(folder_path);
  if (!folder) return std::unexpected(folder.error());
  auto file = platform::open_for_appending(*folder, log_path.filename());
  if (!file) return std::unexpected(file.error());
  // Made only once both opens have succeeded, and handed over whole in one write_all call.
  const std::string line = make_line();
  auto written = file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  // Closed even after a failed write. The write's error comes first; a close error is returned
  // only when the write itself went through.
  auto closed = file->close();
  if (!written) return written;
  return closed;
}

// The fallback's own fallback: a standard error stream that cannot be
// written either (a full disk) is left at that, and nothing throws.
void tell_standard_error(const std::filesystem::path& log_path, const platform::SystemError& error) noexcept {
  try {
    const std::string line = fmt::format("No se pudo escribir el log de conversión {}: {}\n",
                                         platform::path_text(log_path), error.text());
    std::string_view rest = line;
    // One write may take only part of the line, so the loop goes on with what is left. An
    // interrupted call is tried again; any other error, or zero bytes written, ends it.
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // Out of memory for one line: nothing more to say it with.
  }
}

}  // namespace

// The Custom form calls this function again on its inner error, so nested errors print inside each
// other; such an error must have an inner one, as it is dereferenced unchecked. Doubled braces in
// the formats print as single ones.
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

// job.targetFormat must be set. Both paths go in by their native bytes, not as display text. A
// Missing error without a reason ends the line in "detail=Missing" and the line feed.
std::string conversion_log_line(std::uint64_t unix_seconds, const engine::JobSpec& job,
                                const std::filesystem::path& outputDir, const engine::ConversionError& error) {
  // The library's or helper's own reason, when it gave one, beside the detail.
  const std::string reason =
      error.reason().empty() ? std::string() : " | reason=" + platform::quoted_form(error.reason());
  return fmt::format("{} | ERROR | source={} | output_dir={} | target={} | detail={}{}\n", unix_seconds,
                     platform::quoted_form(job.item.path.native()), platform::quoted_form(outputDir.native()),
                     platform::quoted_form(job.targetFormat->name), debug_conversion_error(error), reason);
}

std::expected<void, platform::SystemError> append_conversion_log(ConversionLogLock& log_lock,
                                                                 const std::filesystem::path& logPath,
                                                                 const engine::JobSpec& job,
                                                                 const std::filesystem::path& outputDir,
                                                                 const engine::ConversionError& error) {
  // Held across the opening, the clock reading and the write, so lines of different threads do not
  // mix and their times are read in the order they are written. The lambda may capture by
  // reference because append_line calls it before returning.
  std::lock_guard lock(log_lock.mutex);
  auto written = append_line(
      logPath, [&] { return conversion_log_line(platform::unix_seconds_now(), job, outputDir, error); });
  if (!written) tell_standard_error(logPath, written.error());
  return written;
}

}  // namespace velmarind::commands
