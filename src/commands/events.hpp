#pragma once
// The messages of a run's event channel and their JSON form.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/channel.hpp"
#include "platform/json_value.hpp"

namespace velmarind::commands {

struct RunStart {
  std::uint64_t total = 0;
  std::uint64_t threads = 0;

  friend bool operator==(const RunStart&, const RunStart&) = default;
};

struct ProgressUpdate {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t activeThreads = 0;
  std::optional<std::uint64_t> etaSeconds;  // written as null when absent

  friend bool operator==(const ProgressUpdate&, const ProgressUpdate&) = default;
};

struct ItemFailure {
  std::string itemId;
  std::string name;
  std::string reason;

  friend bool operator==(const ItemFailure&, const ItemFailure&) = default;
};

struct ItemNotice {
  std::string itemId;
  std::string name;
  std::string message;

  friend bool operator==(const ItemNotice&, const ItemNotice&) = default;
};

struct RunSummary {
  std::uint64_t succeeded = 0;
  std::uint64_t skipped = 0;
  std::vector<ItemFailure> failures;
  std::vector<ItemNotice> notices;
  std::uint64_t passthrough = 0;
  std::uint64_t elapsedMs = 0;
  std::int64_t bytesSaved = 0;
  std::filesystem::path outputDir;
  std::filesystem::path logPath;

  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

// "started", "progress" and "finished".
using ConversionEvent = std::variant<RunStart, ProgressUpdate, RunSummary>;

// {"event":NAME,"data":RECORD}, compact; a path that is not valid UTF-8
// fails the whole event.
std::expected<std::string, platform::JsonWriteError> write_conversion_event(const ConversionEvent& event);

// Writes the event and sends it as one message. The error is the writing
// error's message (nothing is sent then) or the channel's own.
std::expected<void, std::string> send_conversion_event(Channel& channel, const ConversionEvent& event);

}  // namespace velmarind::commands
