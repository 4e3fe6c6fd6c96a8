/*
 * Finds helper programs, runs them with a time limit and turns their outcome into output or a
 * ConversionError. run_tool searches with find_tool and starts the result through run_program,
 * which hands back the exit code without judging it. The checked variants add that judgement: a
 * non-zero code becomes an error, classified from the standard error text. Classification goes
 * through phrases in a fixed order and the first match decides, so the order is part of its
 * meaning. The helper directory is worked out once and shared by the whole process; other search
 * settings travel in ToolSearch.
 */
#include "engine/tools.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "engine/helper_arguments.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace velmarind::engine {

namespace fs = std::filesystem;

namespace {

using platform::ErrorKind;
using platform::SystemError;

// Takes the folder from the kernel's link to the running executable, so the current directory and
// the way the program was started do not matter. Without a result, find_tool is left with PATH
// alone.
std::optional<fs::path> init_helper_directory() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return std::nullopt;
  fs::path folder = executable.parent_path();
  if (folder.empty()) return std::nullopt;
  return folder;
}

// The standard output goes into options.output_bytes when given (its total
// in `output_total`), else into the output's text.
std::expected<ToolOutput, ConversionError> run_program(const fs::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       platform::ProcessOptions options, std::chrono::seconds limit,
                                                       std::uint64_t* output_total = nullptr) {
  // Replaces whatever time limit the options came with; the limit parameter is the one that
  // counts.
  options.time_limit = limit;
  auto ran = platform::run_process_blocking(program, arguments, options);
  // Only a failed start or run lands here. A program not found at this point gives the same error
  // as one that find_tool did not find.
  if (!ran) {
    if (ran.error().kind() == ErrorKind::NotFound) return std::unexpected(ConversionError::engine_missing());
    return std::unexpected(ConversionError::io(ran.error()));
  }
  // Tested before the signal, because a helper killed at its limit can show an end signal too and
  // would then be reported as merely interrupted.
  if (ran->time_limit_reached) return std::unexpected(time_limit_error(program.filename().native(), limit));
  if (ran->end_signal != 0) return std::unexpected(helper_ended_error(program.filename().native(), ran->end_signal));
  // Reached only when the program ended by itself; after any error above, the caller's total keeps
  // its old value.
  if (output_total != nullptr) *output_total = ran->standard_output_total;
  // A non-zero exit code is still a success at this level; checked() is what turns it into an
  // error.
  return ToolOutput{ran->exit_code, std::move(ran->standard_output), std::move(ran->standard_error)};
}

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// Declared early because classify_tool_error calls it ahead of its definition, which stands in a
// later block of the same unnamed namespace.
ConversionError classify_by_phrases(std::string_view text, bool source_protection);

// Joins at most three lines: "a\nb\nc\nd" becomes "a | b | c". Empty text gives an empty message.
ConversionError failed_with_first_lines(std::string_view text) {
  std::string joined;
  const auto lines = collect_first_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += lines[i];
  }
  return ConversionError::failed(std::move(joined));
}

}  // namespace

// The local static is initialised on the first call, safely even from several threads, and a
// failure is kept as well: it is not tried again.
const std::optional<fs::path>& helper_directory() {
  static const std::optional<fs::path> directory = init_helper_directory();
  return directory;
}

// PATH is read anew on each call, unlike the helper directory, which is fixed after its first use.
ToolSearch ToolSearch::system(platform::ChildProcesses* children, DemuxerWhitelists* whitelists) {
  ToolSearch search;
  search.children = children;
  search.whitelists = whitelists;
  search.directory = helper_directory();
  if (const char* path = std::getenv("PATH")) {
    search.search_path = path;
  } else {
    // What execvp searches when PATH is unset.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    // confstr returns 0 when it has no value; otherwise the size counts the closing null byte.
    if (size > 0) {
      std::string value(size, '\0');
      ::confstr(_CS_PATH, value.data(), size);
      // Drops that null byte, which would otherwise become part of the last folder's name:
      // "/bin:/usr/bin" is reported as 14 and cut to 13.
      value.resize(size - 1);
      search.search_path = value;
    }
  }
  return search;
}

// A file beside the executable wins over PATH and is taken on existence alone; the regular-file
// and permission tests apply to PATH entries.
std::optional<fs::path> find_tool(const ToolSearch& search, std::string_view name) {
  if (search.directory) {
    fs::path beside = *search.directory / name;
    if (platform::exists_followed(beside)) return beside;
  }
  // The PATH search as execvp does it: the first executable file wins; a
  // file found only without execute permission is still the one started, so
  // that its refusal is reported rather than taken for a missing program.
  std::optional<fs::path> refused;
  std::string_view rest = search.search_path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry means the current directory: with "/a::/b" the candidates lie in /a, then
    // ".", then /b.
    const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / name;
    auto metadata = platform::read_metadata(candidate);
    if (metadata && metadata->is_regular) {
      if (platform::is_executable(candidate)) return candidate;
      // Only the first refused file is remembered, and the search goes on, since an executable one
      // in a later folder still wins.
      if (!refused) refused = candidate;
    }
    // Tested after the candidate, so the last entry is tried too. After a trailing colon the rest
    // is empty, which gives one more round in the current directory.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return refused;
}

std::expected<ToolOutput, ConversionError> run_tool(std::string_view name, const std::vector<std::string>& arguments) {
  return run_tool(ToolSearch::system(), name, arguments);
}

std::expected<ToolOutput, ConversionError> run_tool(const ToolSearch& search, std::string_view name,
                                                    const std::vector<std::string>& arguments, int handed_descriptor,
                                                    std::chrono::seconds time_limit) {
  auto program = find_tool(search, name);
  if (!program) return std::unexpected(ConversionError::engine_missing());
  return run_program(*program, arguments, {.children = search.children, .handed_descriptor = handed_descriptor}, time_limit);
}

// Makes two texts: the message in Spanish and an English reason. run_program passes the program's
// file name, so no folder appears in either.
ConversionError time_limit_error(std::string_view name, std::chrono::seconds limit) {
  return ConversionError::failed(fmt::format("{} no terminó en {} segundos y se lo detuvo", name, limit.count()))
      .with_reason(fmt::format("{} killed at its time limit of {} s", name, limit.count()));
}

ConversionError helper_ended_error(std::string_view name, int signal) {
  return ConversionError::failed(fmt::format("{} fue detenido antes de terminar", name))
      .with_reason(fmt::format("{} ended by signal {}", name, signal));
}

namespace {

// Errors from starting or running pass through unchanged. With exit code 0 the output counts as
// good even if the program wrote to its standard error.
std::expected<ToolOutput, ConversionError> checked(std::expected<ToolOutput, ConversionError> output,
                                                   bool source_protection) {
  if (!output) return output;
  if (output->exit_code != 0) {
    // Helper messages may hold bytes that are not valid UTF-8, so they are converted before the
    // phrases are searched.
    return std::unexpected(classify_tool_error(platform::lossy_utf8(output->standard_error), source_protection));
  }
  return output;
}

}  // namespace

std::expected<ToolOutput, ConversionError> run_tool_checked(const ToolSearch& search, std::string_view name,
                                                            const std::vector<std::string>& arguments,
                                                            bool source_protection, int handed_descriptor,
                                                            std::chrono::seconds time_limit) {
  return checked(run_tool(search, name, arguments, handed_descriptor, time_limit), source_protection);
}

// expected_size is both reserved and set as the output limit. The return value is the total
// reported for the run, which the caller can compare with expected_size.
std::expected<std::uint64_t, ConversionError> run_tool_checked_into(const ToolSearch& search, std::string_view name,
                                                                    const std::vector<std::string>& arguments,
                                                                    bool source_protection,
                                                                    std::vector<std::uint8_t>& output,
                                                                    std::size_t expected_size,
                                                                    std::chrono::seconds time_limit) {
  auto program = find_tool(search, name);
  if (!program) return std::unexpected(ConversionError::engine_missing());
  // Cleared only once the program is found: if the tool is missing, the vector keeps its old
  // contents. Nothing here empties it after a failed run.
  output.clear();
  output.reserve(expected_size);
  std::uint64_t total = 0;
  auto ran = checked(run_program(*program, arguments, {.children = search.children, .output_bytes = &output, .output_limit = expected_size},
                                 time_limit, &total),
                     source_protection);
  if (!ran) return std::unexpected(ran.error());
  return total;
}

// Trims line ends and spaces from the end, then takes what follows the last line feed: "a\nfoo
// \r\n\n" gives "foo". Text of nothing but blanks gives an empty string.
std::string last_error_line(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
    text = text.substr(0, end);
    const std::size_t start = text.find_last_of('\n') + 1;  // npos + 1 is 0
    std::string_view line = text.substr(start);
    if (!line.empty()) return std::string(line);
    text = text.substr(0, start);
  }
  return {};
}

ConversionError classify_tool_error(std::string_view text, bool source_protection) {
  // ffmpeg's last word, or for a refused reader the line that names it.
  const std::size_t refused = text.find(" not on whitelist");
  // 17 is the length of " not on whitelist". The cut ends right after the phrase and starts after
  // the line feed before it, or at 0 when there is none (npos + 1): "x\n'hls' not on whitelist
  // 'a,b'" gives "'hls' not on whitelist", without the list.
  std::string reason = refused == std::string_view::npos
                           ? last_error_line(text)
                           : std::string(text.substr(0, refused + 17).substr(text.rfind('\n', refused) + 1));
  return classify_by_phrases(text, source_protection).with_reason(std::move(reason));
}

namespace {

ConversionError classify_by_phrases(std::string_view text, bool source_protection) {
  // Phrases are sought in the lower-cased copy, while messages are built from the original text,
  // so they keep their capitals.
  const std::string lower = platform::lower_case_full(text);
  // A list of other files whose reader speaks up ("[hls @ 0x…] …") is
  // refused whatever it says, a missing entry too: a source reached by its
  // descriptor has no folder that its relative entries would be found in.
  for (std::string_view demuxer : REJECTED_DEMUXERS) {
    // Counts only at the start of the text or of a line, so a mention in mid-line does not match.
    // The names are compared with lower-cased text and must be listed in lower case.
    const std::string speaker = "[" + std::string(demuxer) + " @ ";
    if (lower.starts_with(speaker) || contains(lower, "\n" + speaker)) return ConversionError::unsupported();
  }
  if (contains(lower, "no such file")) return ConversionError::missing();
  // A playlist or a list of other files, refused by the demuxer whitelist as
  // soon as it was recognised (the message goes on with the whole list).
  if (contains(lower, "not on whitelist")) return ConversionError::unsupported();
  // Comes before "invalid argument" below, so that a helper lacking an encoder is not reported as
  // a damaged source.
  if (contains(lower, "unknown encoder") || contains(lower, "encoder not found")) {
    return failed_with_first_lines(text);
  }
  // The caller decides through source_protection whether a refusal concerns the source or is an
  // ordinary input/output error.
  if (contains(lower, "permission denied")) {
    return source_protection ? ConversionError::protected_source()
                             : ConversionError::io(SystemError::of_kind(ErrorKind::PermissionDenied));
  }
  if (contains(lower, "no space left")) {
    return ConversionError::io(SystemError::with_message(ErrorKind::Other, "disco lleno"));
  }
  if (contains(lower, "drm") || contains(lower, "encrypted")) return ConversionError::protected_source();
  // A feature the decoder does not implement is no damage of the file.
  if (contains(lower, "not implemented") || contains(lower, "patch welcome")) return ConversionError::unsupported();
  // ffmpeg's concat reader refusing a list that names a file elsewhere: a
  // list of other files, refused like the ones it reads.
  if (contains(lower, "unsafe file name")) return ConversionError::unsupported();
  // These general phrases come last because they can accompany a more specific cause tested above.
  // All give the same error, so their own order does not matter.
  for (std::string_view phrase : {"invalid data", "moov atom not found", "end of file", "error while decoding",
                                  "failed to read frame", "invalid argument"}) {
    if (contains(lower, phrase)) return ConversionError::corrupt();
  }
  return failed_with_first_lines(text);
}

}  // namespace

// Blank lines count towards the three: "a\r\n\nb" gives "a", "" and "b". A final line feed adds no
// empty line.
std::vector<std::string> collect_first_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (lines.size() < 3 && !text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(text);  // the piece after the last line feed, not empty here
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The "./" keeps a relative name such as "-x.png" from being read as an option, and one with a
// colon from looking like a protocol to ffmpeg. An empty path stays empty, since "./" would name
// the current directory.
std::string tool_path_argument(const std::filesystem::path& path) {
  if (path.is_absolute() || path.empty()) return path.native();
  return "./" + path.native();
}

}  // namespace velmarind::engine
