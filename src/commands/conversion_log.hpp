#pragma once
// The technical log of failed jobs: one line per failure, appended to
// conversion.log, with the error in its detail form.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "platform/system_error.hpp"

namespace velmarind::commands {

// Os { code: 28, kind: StorageFull, message: "No space left on device" },
// Kind(NotFound), Error { kind: …, message: "…" } or Custom { kind: …, error: … }.
std::string debug_system_error(const platform::SystemError& error);

// Missing … EngineMissing by name, Failed("text"), Io(<system error's detail>).
std::string debug_conversion_error(const engine::ConversionError& error);

// "{seconds} | ERROR | source={quoted} | output_dir={quoted} | target={quoted} | detail={detail}\n",
// with " | reason={quoted}" before the line feed when the error carries one:
// every text in its quoted form, so a page-sent line feed cannot forge a line.
std::string conversion_log_line(std::uint64_t unix_seconds, const engine::JobSpec& job,
                                const std::filesystem::path& outputDir, const engine::ConversionError& error);

// Serialises appends to the log across every run of the process; start-up
// makes one and hands it to every run.
struct ConversionLogLock {
  std::mutex mutex;
};

// Appends the job's line (time read just before writing) under
// ConversionLogLock, creating the log's folder when missing, private to the
// user (platform::open_private_folder); the log is opened without following
// a link and without waiting, and only a regular file is written. When the
// log cannot be written one line with the reason goes to the standard error
// stream (nothing throws when that fails too) and the reason is returned;
// the caller goes on either way.
std::expected<void, platform::SystemError> append_conversion_log(ConversionLogLock& lock,
                                                                 const std::filesystem::path& logPath,
                                                                 const engine::JobSpec& job,
                                                                 const std::filesystem::path& outputDir,
                                                                 const engine::ConversionError& error);

}  // namespace velmarind::commands
