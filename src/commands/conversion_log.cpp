#include "commands/conversion_log.hpp"

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "engine/target_format.hpp"
#include "platform/files.hpp"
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
  auto file = platform::open_for_appending(log_path);
  if (!file) return std::unexpected(file.error());
  const std::string line = make_line();
  auto written = file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  auto closed = file->close();
  if (!written) return written;
  return closed;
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
  std::lock_guard lock(log_lock.mutex);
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
