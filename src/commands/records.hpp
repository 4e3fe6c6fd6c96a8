#pragma once
// The records the page and the commands exchange, their readers (with the
// acceptance rules the page relies on) and the writers of the answers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json_value.hpp"
#include "engine/job.hpp"

namespace velmarind::commands {

using platform::JsonValue;
using platform::JsonWriteError;

struct ConvertRequest {
  std::vector<engine::JobSpec> jobs;
  std::filesystem::path outputDir;
  engine::ConflictPolicy conflictPolicy = engine::ConflictPolicy::Rename;
  std::string threadProfile;

  friend bool operator==(const ConvertRequest&, const ConvertRequest&) = default;
};

struct RejectedItem {
  std::string name;
  std::string reason;

  friend bool operator==(const RejectedItem&, const RejectedItem&) = default;
};

struct ScanResult {
  std::vector<engine::MediaItem> items;
  std::vector<RejectedItem> rejected;

  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

struct ConflictEntry {
  std::string itemId;
  std::filesystem::path existingPath;

  friend bool operator==(const ConflictEntry&, const ConflictEntry&) = default;
};

struct SystemInfo {
  std::uint64_t cpuCores = 0;
  std::uint64_t defaultThreads = 0;
  std::filesystem::path defaultOutputDir;

  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// Why a reader refused a value: the key (missing or repeated), the expecting
// text of the record, the kind of value received, or the enumeration's names.
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Fields in the order of their records; the order of the array form.
enum class MediaItemField : std::uint8_t { Id, Path, Name, Ext, Kind, IsVideo, SizeBytes };
enum class JobSpecField : std::uint8_t { Item, TargetFormat, Preset };
enum class ConvertRequestField : std::uint8_t { Jobs, OutputDir, ConflictPolicy, ThreadProfile };

// Exact, case-sensitive key matching; none for a key the record does not have.
std::optional<MediaItemField> match_media_item_field(std::string_view key);
std::optional<JobSpecField> match_job_spec_field(std::string_view key);
std::optional<ConvertRequestField> match_convert_request_field(std::string_view key);

// Exact, case-sensitive name matching; an unknown name is refused with the
// accepted names in order.
ReadResult<engine::MediaKind> match_media_kind(std::string_view name);
ReadResult<engine::Preset> match_preset(std::string_view name);
ReadResult<engine::ConflictPolicy> match_conflict_policy(std::string_view name);

// "struct MediaItem", ...; a too short array form adds " with N elements".
std::string_view describe_media_item();
std::string_view describe_job_spec();
std::string_view describe_convert_request();

// Records from a JSON object (unknown keys skipped) or from an array in
// field order.
ReadResult<engine::MediaItem> read_media_item(const JsonValue& value);
ReadResult<engine::JobSpec> read_job_spec(const JsonValue& value);
ReadResult<std::vector<engine::JobSpec>> read_job_list(const JsonValue& value);
ReadResult<ConvertRequest> read_convert_request(const JsonValue& value);
// A name as a string, or as an object whose one key is the name and whose
// value is null.
ReadResult<engine::MediaKind> read_media_kind(const JsonValue& value);
ReadResult<engine::Preset> read_preset(const JsonValue& value);
ReadResult<engine::ConflictPolicy> read_conflict_policy(const JsonValue& value);
ReadResult<std::string> read_text(const JsonValue& value);
ReadResult<std::filesystem::path> read_path(const JsonValue& value);
ReadResult<std::vector<std::filesystem::path>> read_path_list(const JsonValue& value);

// A refused argument as the page receives it: the argument's key, the
// command's name and the reader's message.
struct ArgumentError {
  std::string key;
  std::string command;
  std::string message;

  std::string text() const;
  friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

// The value of one argument, taken from the call's argument object (which
// must hold the key exactly once).
std::expected<const JsonValue*, ArgumentError> take_argument(const JsonValue& arguments, std::string_view command,
                                                             std::string_view key);

// take_argument, then the reader; its refusal becomes the argument error.
template <class Reader>
auto read_argument(const JsonValue& arguments, std::string_view command, std::string_view key, Reader&& reader)
    -> std::expected<typename std::invoke_result_t<Reader, const JsonValue&>::value_type, ArgumentError> {
  auto value = take_argument(arguments, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto read = std::forward<Reader>(reader)(**value);
  if (!read) return std::unexpected(ArgumentError{std::string(key), std::string(command), std::move(read.error().message)});
  return std::move(*read);
}

// The arguments of the commands, read in the order the commands read them.
std::expected<std::vector<std::filesystem::path>, ArgumentError> read_scan_paths_arguments(const JsonValue& arguments);

struct CheckConflictsArguments {
  std::vector<engine::JobSpec> jobs;
  std::filesystem::path outputDir;
};
// `jobs`, then `outputDir`; the first error ends the reading.
std::expected<CheckConflictsArguments, ArgumentError> read_check_conflicts_arguments(const JsonValue& arguments);

// `request` only; `onEvent` is the command's own (a channel reference).
std::expected<ConvertRequest, ArgumentError> read_start_conversion_request(const JsonValue& arguments);

// The answers, as compact JSON; a path that is not valid UTF-8 fails the whole answer.
std::expected<std::string, JsonWriteError> write_scan_result(const ScanResult& result);

// A MediaItem's fields where no record is made (the scan's large answers),
// and the two elements of a ScanResult's lists, written as the records are.
struct MediaItemView {
  std::string_view id;
  std::string_view path;  // bytes
  std::string_view name;
  std::string_view ext;
  engine::MediaKind kind = engine::MediaKind::Image;
  bool isVideo = false;
  std::uint64_t sizeBytes = 0;
};
void write_media_item(platform::JsonWriter& out, const MediaItemView& item);
void write_rejected_item(platform::JsonWriter& out, std::string_view name, std::string_view reason);
std::expected<std::string, JsonWriteError> write_conflict_list(const std::vector<ConflictEntry>& entries);
std::expected<std::string, JsonWriteError> write_system_info(const SystemInfo& info);

}  // namespace velmarind::commands
