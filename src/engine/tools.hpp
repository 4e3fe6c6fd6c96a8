#pragma once
// Running ffprobe and ffmpeg, and reading what went wrong when they fail.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversion_error.hpp"
#include "platform/process.hpp"

namespace velmarind::engine {

// One finished run of a helper program; both streams are its bytes as written.
struct ToolOutput {
  std::uint32_t exit_code = 0;  // a child ended by a signal reads as 128 + the signal
  std::string standard_output;
  std::string standard_error;
};

// The folder of the running executable; computed once, none when unknown.
const std::optional<std::filesystem::path>& helper_directory();

// Where a helper program is looked for: beside the executable first, then
// along a PATH-style list of folders; and where its run is listed, so that
// the program's exit ends it.
class DemuxerWhitelists;

struct ToolSearch {
  std::optional<std::filesystem::path> directory;  // the helper directory
  std::string search_path;  // folders separated by ':', an empty entry is the current folder
  platform::ChildProcesses* children = nullptr;  // listed nowhere when null
  DemuxerWhitelists* whitelists = nullptr;        // each program asked anew when null

  // The executable's folder and the process's PATH.
  static ToolSearch system(platform::ChildProcesses* children = nullptr, DemuxerWhitelists* whitelists = nullptr);
};

// How long one helper run may take before it is ended: the last guard
// against a helper that waits for ever (a pipe, a device, a stalled mount).
// A probe reads a file's headers; a decode or a conversion gets longer.
inline constexpr std::chrono::seconds PROBE_TIME_LIMIT{120};
inline constexpr std::chrono::seconds TOOL_TIME_LIMIT{600};

// The error of a run ended at its time limit.
ConversionError time_limit_error(std::string_view name, std::chrono::seconds limit);

// The error of a run ended by a signal from elsewhere (killed by the person,
// another program or the system): it says the helper was ended.
ConversionError helper_ended_error(std::string_view name, int signal);

// The program that a run of `name` would start; none when it is found nowhere.
std::optional<std::filesystem::path> find_tool(const ToolSearch& search, std::string_view name);

// Starts the program with the arguments (system strings, passed unchanged),
// stdin from /dev/null, stdout and stderr captured whole, and waits for it
// (platform::run_process_blocking: it never outlives the program) until its time
// limit, when it is killed and the run fails with time_limit_error; one
// ended by a signal from elsewhere fails with helper_ended_error.
// EngineMissing when the program is found nowhere, Io for any other failure
// to start or wait for it. `handed_descriptor`, when not -1, reaches the
// program as descriptor platform::HANDED_DESCRIPTOR.
std::expected<ToolOutput, ConversionError> run_tool(std::string_view name, const std::vector<std::string>& arguments);
std::expected<ToolOutput, ConversionError> run_tool(const ToolSearch& search, std::string_view name,
                                                    const std::vector<std::string>& arguments,
                                                    int handed_descriptor = -1,
                                                    std::chrono::seconds time_limit = TOOL_TIME_LIMIT);

// The calling pattern every caller shares: a failure to run is returned as it
// is, a non-zero exit becomes classify_tool_error of its stderr, and a zero
// exit gives the output. `source_protection` is classify_tool_error's switch.
std::expected<ToolOutput, ConversionError> run_tool_checked(const ToolSearch& search, std::string_view name,
                                                            const std::vector<std::string>& arguments,
                                                            bool source_protection, int handed_descriptor = -1,
                                                            std::chrono::seconds time_limit = TOOL_TIME_LIMIT);

// run_tool_checked with the standard output read as bytes into `output`,
// reserved at `expected_size` first, so that a large output is neither
// regrown nor copied on its way; bytes beyond that size are read and
// dropped. Gives the number of bytes the program wrote, all of them counted.
std::expected<std::uint64_t, ConversionError> run_tool_checked_into(const ToolSearch& search, std::string_view name,
                                                                    const std::vector<std::string>& arguments,
                                                                    bool source_protection,
                                                                    std::vector<std::uint8_t>& output,
                                                                    std::size_t expected_size,
                                                                    std::chrono::seconds time_limit = TOOL_TIME_LIMIT);

// What a helper program's standard error (as text) says went wrong. With
// `source_protection` on, a refused permission means a protected source;
// off, it means the output could not be written. Its reason is the text's
// last line that says anything (ffmpeg's own last word).
ConversionError classify_tool_error(std::string_view text, bool source_protection);
std::string last_error_line(std::string_view text);

// The first three lines of a text; a CR before LF belongs to the line end.
std::vector<std::string> collect_first_lines(std::string_view text);

// A path as the helper programs must see it: a relative one gets "./" so that
// a name like "pipe:0" or "-y" is never read as a protocol or an option.
std::string tool_path_argument(const std::filesystem::path& path);

}  // namespace velmarind::engine
