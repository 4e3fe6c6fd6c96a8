/*
 * Turns the JSON arguments of a command into checked records, and the commands' results into
 * compact JSON answers. An argument is picked by key from the call's object and handed to a
 * reader; the record readers call further readers for their fields, down to strings, booleans,
 * numbers and enumeration names. The first refusal ends the reading and travels up unchanged as a
 * ReadError, until read_argument joins it with the argument's key and the command's name. The
 * constant tables tie text to enumerators by position, so their order is part of the format.
 * Nothing here keeps state between calls.
 */
#include "commands/records.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/target_format.hpp"

namespace velmarind::commands {

using engine::ConflictPolicy;
using engine::JobSpec;
using engine::MediaItem;
using engine::MediaKind;
using engine::Preset;
using platform::append_json_escaped;
using platform::JsonMember;
using platform::JsonWriter;

namespace {

using FieldResult = std::expected<void, ReadError>;

// A key's position is the numeric value of its enumerator in records.hpp, and also its place in
// the array form. Moving or inserting a key in only one of the two would store values in the wrong
// fields.
constexpr std::array<std::string_view, 7> MEDIA_ITEM_KEYS = {"id", "path", "name", "ext", "kind", "isVideo", "sizeBytes"};
constexpr std::array<std::string_view, 3> JOB_SPEC_KEYS = {"item", "targetFormat", "preset"};
constexpr std::array<std::string_view, 4> CONVERT_REQUEST_KEYS = {"jobs", "outputDir", "conflictPolicy", "threadProfile"};

// Names are tied to the engine's enumerators by position as well: the index found is cast to the
// enumerator, and write_media_item uses the kind as an index. The enumerators must therefore count
// up from 0 in this order.
constexpr std::array<std::string_view, 2> MEDIA_KIND_NAMES = {"image", "audio"};
constexpr std::array<std::string_view, 3> PRESET_NAMES = {"lossless", "balanced", "compact"};
constexpr std::array<std::string_view, 3> CONFLICT_POLICY_NAMES = {"rename", "overwrite", "skip"};

// A number the parser could not hold as a 64-bit integer, but written as one.
bool is_integer_text(std::string_view written) { return written.find_first_of(".eE") == written.npos; }

// The kind of value received, as the messages name it.
std::string describe_received(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean_value());
    case JsonValue::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value());
    case JsonValue::Kind::Negative: return fmt::format("integer `{}`", value.negative_value());
    // An integer beyond 64 bits also arrives as Float, so the written text decides the wording:
    // 18446744073709551616 is named an integer, while 2.5 and 1e3 are named floating point.
    case JsonValue::Kind::Float:
      return fmt::format("{} `{}`", is_integer_text(value.text()) ? "integer" : "floating point", value.text());
    case JsonValue::Kind::String: {
      std::string out = "string \"";
      // Escaping keeps quotes and control characters in the received text from breaking up the
      // message.
      append_json_escaped(out, value.text());
      return out + "\"";
    }
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  // Reached only if kind() holds a value outside the enumeration, since each listed kind returns
  // above.
  return "value";
}

ReadError invalid_type(const JsonValue& value, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe_received(value), expected)};
}

// For a value whose kind could be accepted but whose content is not, such as -1 for a u64 or a
// path holding a NUL. A wrong kind goes through invalid_type.
ReadError invalid_value(std::string_view received, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", received, expected)};
}

// The index found is cast straight to Field: "isVideo" sits at 5 and becomes
// MediaItemField::IsVideo. Nothing found is not an error here, because read_record skips unknown
// keys.
template <class Field, std::size_t N>
std::optional<Field> match_key(const std::array<std::string_view, N>& keys, std::string_view key) {
  auto found = std::find(keys.begin(), keys.end(), key);
  if (found == keys.end()) return std::nullopt;
  return static_cast<Field>(found - keys.begin());
}

template <class Enum, std::size_t N>
ReadResult<Enum> match_name(const std::array<std::string_view, N>& names, std::string_view name) {
  auto found = std::find(names.begin(), names.end(), name);
  if (found != names.end()) return static_cast<Enum>(found - names.begin());
  std::string accepted;
  for (std::size_t i = 0; i < N; ++i) {
    // The wording depends on the count: two names give "expected image or audio", three give
    // "expected one of rename, overwrite, skip", each name in backquotes.
    if (i > 0) accepted += N == 2 ? " or " : ", ";
    accepted += fmt::format("`{}`", names[i]);
  }
  return std::unexpected(ReadError{fmt::format("unknown variant `{}`, expected {}{}", name, N == 2 ? "" : "one of ", accepted)});
}

// Unwraps either accepted form and leaves the name itself to the match function, so "audio" and
// {"audio":null} give the same result and the same error for an unknown name.
template <class Enum>
ReadResult<Enum> read_enum(const JsonValue& value, ReadResult<Enum> (*match)(std::string_view)) {
  if (value.kind() == JsonValue::Kind::String) return match(value.text());
  if (value.kind() != JsonValue::Kind::Object) return std::unexpected(invalid_type(value, "string or map"));
  // Refuses {} as well as a map of two or more keys, which also guarantees that front() below has
  // an element.
  if (value.members().size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
  const JsonMember& only = value.members().front();
  auto named = match(only.key);
  // The name's own error comes first: an unknown key is reported as an unknown variant whatever
  // its value is. A known one with another value, as in {"image":1}, is refused for not being
  // null.
  if (named && only.value.kind() != JsonValue::Kind::Null) return std::unexpected(invalid_type(only.value, "null"));
  return named;
}

ReadResult<bool> read_boolean(const JsonValue& value) {
  if (value.kind() == JsonValue::Kind::Boolean) return value.boolean_value();
  return std::unexpected(invalid_type(value, "a boolean"));
}

// Only a number held as Unsigned is accepted, so 1e3 and 5.0 are refused although they are whole.
// Negative numbers and integers too large for 64 bits are invalid values; fractions, exponents and
// other kinds are invalid types.
ReadResult<std::uint64_t> read_u64(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Unsigned: return value.unsigned_value();
    case JsonValue::Kind::Negative:
      return std::unexpected(invalid_value(describe_received(value), "u64"));
    case JsonValue::Kind::Float:
      if (is_integer_text(value.text())) return std::unexpected(invalid_value(describe_received(value), "u64"));
      [[fallthrough]];
    default: return std::unexpected(invalid_type(value, "u64"));
  }
}

// The element type is taken from the reader's result, so one function serves both jobs and paths.
// An empty array gives an empty vector. The first refused element discards the whole list, and the
// error does not tell its index.
template <class Reader>
auto read_list(const JsonValue& value, Reader reader)
    -> ReadResult<std::vector<typename std::invoke_result_t<Reader, const JsonValue&>::value_type>> {
  if (value.kind() != JsonValue::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<typename std::invoke_result_t<Reader, const JsonValue&>::value_type> out;
  out.reserve(value.elements().size());
  for (const JsonValue& element : value.elements()) {
    auto read = reader(element);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// Lets a field reader store a value or pass the error on in a single expression. On an error the
// target keeps its former value.
template <class T>
FieldResult assign(T& target, ReadResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  target = std::move(*read);
  return {};
}

// The common rules of the three records: the object form with exact keys,
// unknown keys skipped, a repeated key refused and the first missing key
// named; the array form in field order.
template <class Record, class Field, std::size_t N, class ReadField>
ReadResult<Record> read_record(const JsonValue& value, std::string_view description,
                               const std::array<std::string_view, N>& keys, ReadField read_field) {
  Record record;
  if (value.kind() == JsonValue::Kind::Object) {
    std::array<bool, N> seen{};
    for (const JsonMember& member : value.members()) {
      auto field = match_key<Field>(keys, member.key);
      // An unknown key is skipped before any other check, so its value is not examined and it may
      // be repeated.
      if (!field) continue;
      auto index = static_cast<std::size_t>(*field);
      // The repetition is refused before the second value is read, so neither value silently wins
      // over the other.
      if (seen[index]) return std::unexpected(ReadError{fmt::format("duplicate field `{}`", keys[index])});
      seen[index] = true;
      if (auto read = read_field(record, *field, member.value); !read) return std::unexpected(std::move(read.error()));
    }
    // Runs after all members are read, so a bad value in a present field is reported ahead of a
    // missing one. Of several missing keys, the first in table order is named.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return std::unexpected(ReadError{fmt::format("missing field `{}`", keys[i])});
    }
    return record;
  }
  if (value.kind() == JsonValue::Kind::Array) {
    const auto& elements = value.elements();
    // Elements are read before the length is judged, so a bad element is reported in preference to
    // a wrong length. The bound keeps the cast to Field within the record's fields and the index
    // within the array.
    for (std::size_t i = 0; i < std::min(N, elements.size()); ++i) {
      if (auto read = read_field(record, static_cast<Field>(i), elements[i]); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    // Two valid elements for a JobSpec give "invalid length 2, expected struct JobSpec with 3
    // elements"; four give "invalid length 4, expected fewer elements in array".
    if (elements.size() < N) {
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected {} with {} elements", elements.size(), description, N)});
    }
    if (elements.size() > N) {
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected fewer elements in array", elements.size())});
    }
    return record;
  }
  return std::unexpected(invalid_type(value, description));
}

FieldResult read_media_item_field(MediaItem& item, MediaItemField field, const JsonValue& value) {
  switch (field) {
    case MediaItemField::Id: return assign(item.id, read_text(value));
    case MediaItemField::Path: return assign(item.path, read_path(value));
    case MediaItemField::Name: return assign(item.name, read_text(value));
    case MediaItemField::Ext: return assign(item.ext, read_text(value));
    case MediaItemField::Kind: return assign(item.kind, read_media_kind(value));
    case MediaItemField::IsVideo: return assign(item.isVideo, read_boolean(value));
    case MediaItemField::SizeBytes: return assign(item.sizeBytes, read_u64(value));
  }
  // Not reached from read_record: the indexes it casts are below the table's size, which equals
  // the number of enumerators. The same holds for the two field readers below.
  return {};
}

// The target's row, so that a job naming no target is refused before the
// run reserves a single name.
ReadResult<const engine::TargetFormat*> read_target_format(const JsonValue& value) {
  auto name = read_text(value);
  if (!name) return std::unexpected(std::move(name.error()));
  // The job keeps a pointer to the engine's row instead of the name, so later steps need no second
  // lookup. The list of accepted names is built only after a miss.
  if (const engine::TargetFormat* format = engine::find_target_format(*name)) return format;
  std::string accepted;
  for (const engine::TargetFormat& format : engine::target_formats()) {
    accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", format.name);
  }
  return std::unexpected(ReadError{fmt::format("unknown target format `{}`, expected one of {}", *name, accepted)});
}

// Errors from the nested item come up without any mention of the job: an item lacking its id
// yields just "missing field id", with nothing to tell which job held it.
FieldResult read_job_spec_field(JobSpec& job, JobSpecField field, const JsonValue& value) {
  switch (field) {
    case JobSpecField::Item: return assign(job.item, read_media_item(value));
    case JobSpecField::TargetFormat: return assign(job.targetFormat, read_target_format(value));
    case JobSpecField::Preset: return assign(job.preset, read_preset(value));
  }
  return {};
}

// The thread profile is accepted as any string, even an empty one; unlike the conflict policy, it
// is not compared with a list of names at this stage.
FieldResult read_convert_request_field(ConvertRequest& request, ConvertRequestField field, const JsonValue& value) {
  switch (field) {
    case ConvertRequestField::Jobs: return assign(request.jobs, read_job_list(value));
    case ConvertRequestField::OutputDir: return assign(request.outputDir, read_path(value));
    case ConvertRequestField::ConflictPolicy: return assign(request.conflictPolicy, read_conflict_policy(value));
    case ConvertRequestField::ThreadProfile: return assign(request.threadProfile, read_text(value));
  }
  return {};
}

}  // namespace

// The keys are spelled out again here and have to match MEDIA_ITEM_KEYS, or read_media_item would
// not accept what this writes. A kind outside the name table makes at() throw std::out_of_range.
void write_media_item(JsonWriter& out, const MediaItemView& item) {
  out.begin_object()
      .key("id").string(item.id)
      .key("path").path(item.path)
      .key("name").string(item.name)
      .key("ext").string(item.ext)
      .key("kind").string(MEDIA_KIND_NAMES.at(static_cast<std::size_t>(item.kind)))
      .key("isVideo").boolean(item.isVideo)
      .key("sizeBytes").unsigned_integer(item.sizeBytes)
      .end_object();
}

void write_rejected_item(JsonWriter& out, std::string_view name, std::string_view reason) {
  out.begin_object().key("name").string(name).key("reason").string(reason).end_object();
}

std::optional<MediaItemField> match_media_item_field(std::string_view key) {
  return match_key<MediaItemField>(MEDIA_ITEM_KEYS, key);
}

std::optional<JobSpecField> match_job_spec_field(std::string_view key) {
  return match_key<JobSpecField>(JOB_SPEC_KEYS, key);
}

std::optional<ConvertRequestField> match_convert_request_field(std::string_view key) {
  return match_key<ConvertRequestField>(CONVERT_REQUEST_KEYS, key);
}

ReadResult<MediaKind> match_media_kind(std::string_view name) { return match_name<MediaKind>(MEDIA_KIND_NAMES, name); }
ReadResult<Preset> match_preset(std::string_view name) { return match_name<Preset>(PRESET_NAMES, name); }
ReadResult<ConflictPolicy> match_conflict_policy(std::string_view name) {
  return match_name<ConflictPolicy>(CONFLICT_POLICY_NAMES, name);
}

std::string_view describe_media_item() { return "struct MediaItem"; }
std::string_view describe_job_spec() { return "struct JobSpec"; }
std::string_view describe_convert_request() { return "struct ConvertRequest"; }

// The field reader is passed as a function, so read_record holds the rules on keys and length
// while the field reader holds only the type of each field. The other two records are put together
// the same way.
ReadResult<MediaItem> read_media_item(const JsonValue& value) {
  return read_record<MediaItem, MediaItemField>(value, describe_media_item(), MEDIA_ITEM_KEYS, read_media_item_field);
}

ReadResult<JobSpec> read_job_spec(const JsonValue& value) {
  return read_record<JobSpec, JobSpecField>(value, describe_job_spec(), JOB_SPEC_KEYS, read_job_spec_field);
}

ReadResult<std::vector<JobSpec>> read_job_list(const JsonValue& value) { return read_list(value, read_job_spec); }

ReadResult<ConvertRequest> read_convert_request(const JsonValue& value) {
  return read_record<ConvertRequest, ConvertRequestField>(value, describe_convert_request(), CONVERT_REQUEST_KEYS,
                                                          read_convert_request_field);
}

ReadResult<MediaKind> read_media_kind(const JsonValue& value) { return read_enum(value, match_media_kind); }
ReadResult<Preset> read_preset(const JsonValue& value) { return read_enum(value, match_preset); }
ReadResult<ConflictPolicy> read_conflict_policy(const JsonValue& value) {
  return read_enum(value, match_conflict_policy);
}

ReadResult<std::string> read_text(const JsonValue& value) {
  if (value.kind() == JsonValue::Kind::String) return value.text();
  return std::unexpected(invalid_type(value, "a string"));
}

// Checks the form only: an empty string becomes an empty path and a relative one stays relative.
// Whether the path exists or can be used is not asked here.
ReadResult<std::filesystem::path> read_path(const JsonValue& value) {
  if (value.kind() != JsonValue::Kind::String) return std::unexpected(invalid_type(value, "a path string"));
  // The system would cut the path at a NUL and act on another file or folder.
  if (value.text().find('\0') != std::string::npos) {
    return std::unexpected(invalid_value(describe_received(value), "a path without NUL characters"));
  }
  return std::filesystem::path(value.text());
}

ReadResult<std::vector<std::filesystem::path>> read_path_list(const JsonValue& value) {
  return read_list(value, read_path);
}

// For example: invalid args "jobs" for command "check_conflicts": missing field "id", with
// backquotes around the names.
std::string ArgumentError::text() const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

// The pointer refers to a value inside the arguments, so they must outlive its use and stay
// unchanged. Other keys are passed over unread, so a command can take its arguments one by one
// from the same object.
std::expected<const JsonValue*, ArgumentError> take_argument(const JsonValue& arguments, std::string_view command,
                                                             std::string_view key) {
  // Copies the key and the command into strings, so the error does not depend on the views passed
  // in.
  auto refuse = [&](std::string message) {
    return std::unexpected(ArgumentError{std::string(key), std::string(command), std::move(message)});
  };
  if (arguments.kind() != JsonValue::Kind::Object) return refuse(invalid_type(arguments, "a map of arguments").message);
  const JsonValue* found = nullptr;
  for (const JsonMember& member : arguments.members()) {
    if (member.key != key) continue;
    if (found != nullptr) return refuse(fmt::format("duplicate argument `{}`", key));
    // The search goes on after a match, since only a full pass can show that the key is not
    // repeated.
    found = &member.value;
  }
  if (found == nullptr) return refuse(fmt::format("missing required key `{}`", key));
  return found;
}

std::expected<std::vector<std::filesystem::path>, ArgumentError> read_scan_paths_arguments(const JsonValue& arguments) {
  return read_argument(arguments, "scan_paths", "paths", read_path_list);
}

std::expected<CheckConflictsArguments, ArgumentError> read_check_conflicts_arguments(const JsonValue& arguments) {
  auto jobs = read_argument(arguments, "check_conflicts", "jobs", read_job_list);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  auto output_dir = read_argument(arguments, "check_conflicts", "outputDir", read_path);
  if (!output_dir) return std::unexpected(std::move(output_dir.error()));
  return CheckConflictsArguments{std::move(*jobs), std::move(*output_dir)};
}

std::expected<ConvertRequest, ArgumentError> read_start_conversion_request(const JsonValue& arguments) {
  return read_argument(arguments, "start_conversion", "request", read_convert_request);
}

// The starting size is an estimate, not a limit: 3 items and 2 rejections give 64 + 768 + 192 =
// 1024.
std::expected<std::string, JsonWriteError> write_scan_result(const ScanResult& result) {
  // Room for typical items and rejections, so a large drop is written without regrowing.
  JsonWriter out(64 + result.items.size() * 256 + result.rejected.size() * 96);
  out.begin_object().key("items").begin_array();
  for (const MediaItem& item : result.items) {
    // The view borrows from the item, which outlives the call. Passing native() as a string_view
    // compiles only where paths are made of char, as on POSIX systems.
    write_media_item(out, MediaItemView{item.id, item.path.native(), item.name, item.ext, item.kind, item.isVideo,
                                        item.sizeBytes});
  }
  out.end_array().key("rejected").begin_array();
  for (const RejectedItem& rejected : result.rejected) write_rejected_item(out, rejected.name, rejected.reason);
  out.end_array().end_object();
  // The writing calls above are not checked one by one; a failure in any of them comes out as the
  // error of finish(), which uses up the writer.
  return std::move(out).finish();
}

// No conflicts give an empty array, not null, so the page can go through the answer in the same
// way.
std::expected<std::string, JsonWriteError> write_conflict_list(const std::vector<ConflictEntry>& entries) {
  JsonWriter out;
  out.begin_array();
  for (const ConflictEntry& entry : entries) {
    out.begin_object().key("itemId").string(entry.itemId).key("existingPath").path(entry.existingPath).end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

std::expected<std::string, JsonWriteError> write_system_info(const SystemInfo& info) {
  JsonWriter out;
  out.begin_object()
      .key("cpuCores").unsigned_integer(info.cpuCores)
      .key("defaultThreads").unsigned_integer(info.defaultThreads)
      .key("defaultOutputDir").path(info.defaultOutputDir)
      .end_object();
  return std::move(out).finish();
}

}  // namespace velmarind::commands
