/*
 * Checks how helper programs such as ffmpeg and ffprobe are found, started, read and judged. Most
 * tests write a shell script under the tool's name into a temporary directory and hand the run a
 * search limited to that directory, so exit codes, output and timing are under the test's control.
 * The plain run reports whatever exit code came back, while the checked runs turn a non-zero one
 * into a conversion error by classifying the text on stderr. The tables at the top pin that
 * classification on its own, without starting a process. A few tests call the real ffmpeg and
 * ffprobe and need them installed.
 */
#include "engine/tools.hpp"
#include "engine/helper_arguments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::SystemError;
using velmarind::testing::TempDir;

// A stand-in helper program: a shell script with the tool's bare name.
fs::path write_script(const TempDir& dir, std::string_view name, std::string_view body) {
  // The shebang line lets the file be started directly as a program. Tests that write the same
  // name twice in one directory rely on the later body replacing the earlier one.
  auto path = dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The given directory is the one place to look, so an ffmpeg installed on the machine cannot stand
// in for the script.
ToolSearch only(const TempDir& dir) { return ToolSearch{dir.path(), ""}; }

// Each row pairs a stderr text with the error it must become. Phrases match in any letter case
// ("INVALID DATA") and also inside a longer word, as "drm" does in "hydrmix". The last rows hold
// two phrases each and fix the order of the rules, so moving a rule can break them even when its
// own phrase still matches.
TEST(ClassifyToolError, FirstMatchingRuleDecides) {
  const auto permission_io = ConversionError::io(SystemError::of_kind(ErrorKind::PermissionDenied));
  const auto disk_full = ConversionError::io(SystemError::with_message(ErrorKind::Other, "disco lleno"));
  const struct {
    const char* text;
    // True reads a permission failure as a protected source, false as an I/O error. A full disk
    // gives the same error with either value.
    bool protection;
    ConversionError expected;
  } cases[] = {
      {"/music/a.flac: No such file or directory\n", true, ConversionError::missing()},
      {"Unknown encoder 'libfoo'", true, ConversionError::failed("Unknown encoder 'libfoo'")},
      {"Encoder not found\n", false, ConversionError::failed("Encoder not found")},
      {"a.flac: Permission denied", true, ConversionError::protected_source()},
      {"a.flac: Permission denied", false, permission_io},
      {"av_interleaved_write_frame(): No space left on device", false, disk_full},
      {"No space left on device", true, disk_full},
      {"stream is DRM protected", false, ConversionError::protected_source()},
      {"/music/hydrmix.m4a: something odd", false, ConversionError::protected_source()},  // drm inside a name
      {"file is Encrypted", false, ConversionError::protected_source()},
      {"a.mp3: INVALID DATA found when processing input", true, ConversionError::corrupt()},
      {"moov atom not found", true, ConversionError::corrupt()},
      {"End of file", true, ConversionError::corrupt()},
      {"Error while decoding stream #0:0", true, ConversionError::corrupt()},
      {"Failed to read frame size", true, ConversionError::corrupt()},
      {"Invalid argument", true, ConversionError::corrupt()},
      {"[concat @ 0x5605] Unsafe file name '/x/s.ts'\nlista.wav: Operation not permitted", true,
       ConversionError::unsupported()},
      // A list's reader that cannot find an entry: the list is refused, not missing.
      {"[hls @ 0x55d5] Error when loading first segment '/proc/self/fd/../s.ts'\n/proc/self/fd/7: No such file", true,
       ConversionError::unsupported()},
      {"x\n[concat @ 0x56] Impossible to open '/proc/self/fd/s.ts'\n", false, ConversionError::unsupported()},
      {"[mp3 @ 0x56] No such file or directory", true, ConversionError::missing()},
      {"[tiff @ 0x56] Unknown compression method 9 is not implemented. Update your FFmpeg version\n"
       "Error while decoding stream #0:0: Not yet implemented in FFmpeg, patches welcome",
       true, ConversionError::unsupported()},
      {"[hls @ 0x55] Format not on whitelist '3dostr,4xm'\ncancion.mp3: Invalid argument", true,
       ConversionError::unsupported()},
      {"Something else broke\nsecond\n", true, ConversionError::failed("Something else broke | second")},
      {"", true, ConversionError::failed("")},
      // Order: the earlier rule wins when several phrases appear.
      {"No such file; Permission denied", true, ConversionError::missing()},
      {"Unknown encoder x: Invalid data", true, ConversionError::failed("Unknown encoder x: Invalid data")},
      {"Permission denied, no space left", false, permission_io},
      {"No space left; drm", true, disk_full},
      {"encrypted: invalid data", true, ConversionError::protected_source()},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_tool_error(c.text, c.protection), c.expected);
  }
}

TEST(ClassifyToolError, TheReasonIsTheHelpersLastWordOrTheReaderItRefused) {
  // Trailing blank lines are passed over and the last line with text becomes the reason, not the
  // earlier "[mp3 @ 0x1] first".
  EXPECT_EQ(classify_tool_error("x\n[mp3 @ 0x1] first\nInvalid data found when processing input\n\n", true).reason(),
            "Invalid data found when processing input");
  // When a reader was refused, its line wins over the last one, and the quoted list after
  // "whitelist" is cut off.
  EXPECT_EQ(classify_tool_error("[concat @ 0x56] Format not on whitelist 'a,b'\nlista: Invalid argument", true).reason(),
            "[concat @ 0x56] Format not on whitelist");
}

TEST(ClassifyToolError, FailedTextKeepsTheOriginalLetterCase) {
  // Only the first three lines are kept and joined with " | ". The empty second line still takes
  // its place, which gives the two spaces in "a |  | b"; c and d are dropped.
  EXPECT_EQ(classify_tool_error("a\r\n\r\nb\r\nc\r\nd\r\n", true), ConversionError::failed("a |  | b"));
  EXPECT_EQ(classify_tool_error("Unknown Encoder 'LibX'", true), ConversionError::failed("Unknown Encoder 'LibX'"));
}

TEST(CollectFirstLines, CutsAtLineFeeds) {
  using Lines = std::vector<std::string>;
  // A line feed ends a line and does not open another, so "one\n" is one line and "\n" is one
  // empty line. At most three lines come back: five lines in give a, b and c.
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\n\r\nb\r\nc\r\nd\r\n", {"a", "", "b"}},
      {"a\rb\nc", {"a\rb", "c"}},     // a lone CR stays in the line
      {"a\r\r\nb", {"a\r", "b"}},     // only the CR right before LF goes
      {"a\r", {"a\r"}},               // a final CR without LF is part of the last line
      {"a\nb\nc\nd\ne", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(collect_first_lines(c.text), c.lines);
  }
}

TEST(HelperDirectory, IsTheExecutablesFolder) {
  ASSERT_TRUE(helper_directory().has_value());
  EXPECT_EQ(*helper_directory(), fs::read_symlink("/proc/self/exe").parent_path());
  // Compares addresses, not values: both calls must hand out the same stored object.
  EXPECT_EQ(&helper_directory(), &helper_directory());
}

TEST(RunTool, RunsTheRealProgramsByBareName) {
  auto output = run_tool("ffprobe", {"-version"});
  ASSERT_TRUE(output) << static_cast<int>(output.error().kind());
  EXPECT_EQ(output->exit_code, 0u);
  EXPECT_TRUE(output->standard_output.starts_with("ffprobe version"));
}

TEST(RunTool, PrefersTheProgramBesideTheExecutable) {
  TempDir beside;
  TempDir on_path;
  write_script(beside, "ffmpeg", "echo beside");
  write_script(on_path, "ffmpeg", "echo on-path");
  // The second member is a colon-separated list of directories. Its first entry does not exist,
  // which must not stop the search from going on to the next.
  const ToolSearch search{beside.path(), "/nonexistent:" + on_path.path().string()};

  auto first = run_tool(search, "ffmpeg", {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->standard_output, "beside\n");

  // The same search object is used for all three runs while the scripts are deleted one by one.
  // Each run therefore has to look at the disk again; a remembered location would break the second
  // and third runs.
  fs::remove(beside / "ffmpeg");
  auto second = run_tool(search, "ffmpeg", {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->standard_output, "on-path\n");

  fs::remove(on_path / "ffmpeg");
  auto third = run_tool(search, "ffmpeg", {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), ConversionError::engine_missing());
}

TEST(RunTool, MissingProgramIsEngineMissing) {
  TempDir empty;
  // With no directory beside the executable, only the path list is left to search.
  EXPECT_EQ(run_tool(ToolSearch{std::nullopt, empty.path().string()}, "ffprobe", {}).error(),
            ConversionError::engine_missing());
  EXPECT_EQ(run_tool(ToolSearch{std::nullopt, ""}, "ffprobe", {}).error(), ConversionError::engine_missing());
}

TEST(RunTool, ProgramThatCannotBeStartedIsIo) {
  TempDir dir;
  // The script is there but loses its execute bits, and without any of them even root cannot start
  // it on Linux. A program that is found but refused must be told apart from one that is absent.
  auto script = write_script(dir, "ffmpeg", "echo never");
  ::chmod(script.c_str(), 0644);
  auto result = run_tool(only(dir), "ffmpeg", {});
  ASSERT_FALSE(result);
  // Asserted first, so that system_error() is read only from an Io error.
  ASSERT_EQ(result.error().kind(), ConversionError::Kind::Io);
  EXPECT_EQ(result.error().system_error().kind(), ErrorKind::PermissionDenied);
}

TEST(RunTool, PassesArgumentsUnchangedWithEmptyInput) {
  TempDir dir;
  // The script prints each argument in brackets, which makes spaces and empty arguments visible.
  // It then names its own standard input on stderr and ends with code 7.
  write_script(dir, "ffprobe", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\nreadlink /proc/self/fd/0 >&2\nexit 7");
  // The bytes E9 and FA are not valid UTF-8 here. File names on Linux are plain bytes, so they
  // have to reach the program unconverted.
  const std::string not_utf8 = "caf\xE9 y m\xFAsica.mp3";
  auto output = run_tool(only(dir), "ffprobe", {"-i", "two words", not_utf8, ""});
  ASSERT_TRUE(output);
  // A non-zero exit is still a successful run at this level; only the checked variants make an
  // error of it.
  EXPECT_EQ(output->exit_code, 7u);
  EXPECT_EQ(output->standard_output, "[-i][two words][" + not_utf8 + "][]");
  EXPECT_EQ(output->standard_error, "/dev/null\n");
}

TEST(RunTool, DrainsBothPipesTogether) {
  TempDir dir;
  // Megabytes to stderr before anything to stdout, then both interleaved: a
  // reader that waits on one pipe first would stall the child.
  write_script(dir, "ffmpeg",
               "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
               "head -c 3000000 /dev/zero | tr '\\0' o\n"
               "i=0; while [ $i -lt 200 ]; do head -c 10000 /dev/zero >&2; head -c 10000 /dev/zero; i=$((i+1)); done");
  auto output = run_tool(only(dir), "ffmpeg", {});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0u);
  // Each stream carries 3,000,000 bytes at first and then 200 blocks of 10,000, so 5,000,000 in
  // all. The sizes are asserted before the first part of each is compared.
  ASSERT_EQ(output->standard_error.size(), 5000000u);
  ASSERT_EQ(output->standard_output.size(), 5000000u);
  EXPECT_EQ(output->standard_error.substr(0, 3000000), std::string(3000000, 'e'));
  EXPECT_EQ(output->standard_output.substr(0, 3000000), std::string(3000000, 'o'));
}

TEST(RunTool, ManyThreadsAtOnce) {
  TempDir dir;
  // The short sleep makes the helpers overlap, so output that strayed between runs would show up
  // as a wrong number.
  write_script(dir, "ffprobe", "printf '%s' \"$1\"; sleep 0.05");
  std::vector<std::string> results(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that keeps its size, so no lock is needed, and the results are
    // compared after every thread has been joined.
    threads.emplace_back([&, i] {
      auto output = run_tool(only(dir), "ffprobe", {std::to_string(i)});
      results[i] = output ? output->standard_output : "failed";
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], std::to_string(i));
}

TEST(RunTool, AHelperEndedByASignalFailsSayingItWasEnded) {
  TempDir dir;
  // $$ is the shell's own process id, so the script ends itself by signal 9 and leaves no exit
  // code to report.
  write_script(dir, "ffmpeg", "kill -9 $$");
  auto output = run_tool(only(dir), "ffmpeg", {});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), ConversionError::failed("ffmpeg fue detenido antes de terminar"));
  EXPECT_EQ(output.error(), helper_ended_error("ffmpeg", 9));
}

TEST(RunTool, AHelperPastItsTimeLimitIsEndedAndTheRunSaysSo) {
  TempDir dir;
  // exec puts sleep in the shell's place, so the process that gets ended is the one holding the
  // pipes. A separate sleep child could outlive the shell and keep them open for the full 30
  // seconds.
  write_script(dir, "ffprobe", "exec sleep 30");
  auto output = run_tool_checked(only(dir), "ffprobe", {}, true, -1, std::chrono::seconds(1));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), ConversionError::failed("ffprobe no terminó en 1 segundos y se lo detuvo"));
  EXPECT_EQ(output.error(), time_limit_error("ffprobe", std::chrono::seconds(1)));
}

// The whitelist is the program's own list of demuxers, less the ones that
// read other files; a program that lists none gets no whitelist.
TEST(DemuxerWhitelist, IsTheProgramsListLessTheReadersOfOtherFiles) {
  TempDir dir;
  // The lines before "--" are a legend and must not be taken for entries. Of the rest, mp2 can
  // only be written (E without D), and concat and hls read other files, so these three are left
  // out. An entry with several names, such as matroska,webm, keeps them all.
  write_script(dir, "ffprobe",
               "printf 'File formats:\\n D. = Demuxing supported\\n .E = Muxing supported\\n --\\n"
               " D  aac             raw ADTS AAC\\n DE concat          virtual concatenation script\\n"
               " D  hls             Apple HTTP Live Streaming\\n  E mp2             MP2 (MPEG audio layer 2)\\n"
               " DE matroska,webm   Matroska / WebM\\n D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV\\n'");
  EXPECT_EQ(demuxer_whitelist_blocking(only(dir), "ffprobe"), "aac,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2");
  TempDir silent;
  write_script(silent, "ffprobe", "exit 1");
  EXPECT_EQ(demuxer_whitelist_blocking(only(silent), "ffprobe"), "");
  // The protocol limit is passed even when no list of formats is known; the format option is then
  // left out altogether.
  EXPECT_EQ(source_arguments(""), (std::vector<std::string>{"-protocol_whitelist", "file,pipe"}));
  EXPECT_EQ(source_arguments("aac,wav"),
            (std::vector<std::string>{"-format_whitelist", "aac,wav", "-protocol_whitelist", "file,pipe"}));
}

// A list once given is kept by its owner; a failed asking is not, so the
// refusal comes back as soon as the program answers.
TEST(DemuxerWhitelist, OnlyAListTheProgramGaveIsKept) {
  TempDir dir;
  const auto asked = dir.path() / "asked";
  // Every run adds a line to the file "asked". The first run finds one line and exits with 1; from
  // the second on the script prints its list, so the file also counts how often the program was
  // started.
  write_script(dir, "ffprobe",
               "echo >> '" + asked.string() + "'\n"
               "[ $(wc -l < '" + asked.string() + "') -ge 2 ] || exit 1\n"
               "printf ' --\\n D  wav  WAV\\n D  hls  HLS\\n'");
  DemuxerWhitelists kept;
  ToolSearch search = only(dir);
  // The search only points at the store, so the store has to live as long as the search is used.
  search.whitelists = &kept;
  EXPECT_EQ(demuxer_whitelist_blocking(search, "ffprobe"), "");
  EXPECT_EQ(demuxer_whitelist_blocking(search, "ffprobe"), "wav");
  EXPECT_EQ(demuxer_whitelist_blocking(search, "ffprobe"), "wav");
  std::ifstream lines(asked);
  // Three questions but two starts: the failed first answer was not stored, and the third question
  // was answered from the store.
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(lines), {}, '\n'), 2);
}

TEST(RunToolChecked, ClassifiesANonZeroExitWithTheCallersSwitch) {
  TempDir dir;
  write_script(dir, "ffmpeg", "echo 'out.mp3: Permission denied' >&2\nexit 1");
  // The same stderr text gives two different errors; only the last argument, the permission
  // switch, differs.
  EXPECT_EQ(run_tool_checked(only(dir), "ffmpeg", {}, true).error(), ConversionError::protected_source());
  EXPECT_EQ(run_tool_checked(only(dir), "ffmpeg", {}, false).error(),
            ConversionError::io(SystemError::of_kind(ErrorKind::PermissionDenied)));

  // Exit code 0: stderr is not looked at.
  write_script(dir, "ffmpeg", "echo 'No such file' >&2\necho fine");
  auto ok = run_tool_checked(only(dir), "ffmpeg", {}, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->standard_output, "fine\n");

  // Invalid UTF-8 in stderr is read lossily before classification.
  write_script(dir, "ffmpeg", "printf 'bad \\377 byte' >&2\nexit 1");
  // Octal 377 is the byte FF, which is never valid in UTF-8. It is replaced by U+FFFD, whose UTF-8
  // form is EF BF BD.
  EXPECT_EQ(run_tool_checked(only(dir), "ffmpeg", {}, true).error(), ConversionError::failed("bad \xEF\xBF\xBD byte"));
}

TEST(RunToolCheckedInto, KeepsWhatFitsTheReservedBufferAndCountsEverything) {
  TempDir dir;
  struct Case {
    const char* name;
    // How many bytes the script sends to stdout.
    std::size_t written;
    // The size announced by the caller. It is the room reserved and also the most that is kept.
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"exactly the expected size", 300000, 300000},
      {"more than expected", 300000, 1000},
      {"less than expected", 1000, 300000},
      {"nothing", 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(dir, "ffmpeg", "head -c " + std::to_string(c.written) + " /dev/zero | tr '\\0' p");
    // Old content must be gone afterwards; otherwise 1, 2, 3 would stand before the new bytes.
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    auto written = run_tool_checked_into(only(dir), "ffmpeg", {}, true, bytes, c.expected);
    ASSERT_TRUE(written);
    // The count covers what was dropped too. With 300000 written and 1000 expected it is 300000
    // while the buffer holds 1000, which lets a caller notice that the output did not fit.
    EXPECT_EQ(*written, c.written);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(std::min(c.written, c.expected), 'p'));
    EXPECT_EQ(bytes.capacity(), c.expected) << "reserved once, never regrown";
  }
  write_script(dir, "ffmpeg", "echo 'out.mp3: Permission denied' >&2\nexit 1");
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(run_tool_checked_into(only(dir), "ffmpeg", {}, true, bytes, 8).error(), ConversionError::protected_source());
  EXPECT_EQ(run_tool_checked_into(ToolSearch{dir / "none", ""}, "ffprobe", {}, true, bytes, 8).error(),
            ConversionError::engine_missing());
}

}  // namespace
}  // namespace velmarind::engine

namespace velmarind::engine {
namespace {

// ffmpeg reads a name such as "pipe:0" as a protocol and one with a leading dash as an option. A
// relative path therefore gets "./" in front, while an absolute one already starts with a slash
// and stays as it is.
TEST(ToolPathArgument, RelativeNamesCannotPassForProtocolsOrOptions) {
  const struct {
    std::string path;
    std::string argument;
  } cases[] = {
      {"/música/pipe:0.flac", "/música/pipe:0.flac"},
      {"pipe:0", "./pipe:0"},
      {"-y.flac", "./-y.flac"},
      {"sub/tema.flac", "./sub/tema.flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_path_argument(c.path), c.argument);
}

TEST(ToolPathArgument, FfprobeReadsARelativeFileNamedLikeAProtocol) {
  TempDir dir;
  // The file is made through its absolute path, where the colon does no harm. The format is named
  // with -f because "pipe:0" has no extension to derive it from.
  auto made = run_tool("ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.2", "-f", "wav", (dir / "pipe:0").string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  std::error_code ec;
  auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back right after the run and
  // before the next assertion, which could leave the test early; the form with an error code does
  // not throw.
  std::filesystem::current_path(dir.path());
  auto probed = run_tool("ffprobe", {"-v", "error", "-show_format", "-i", tool_path_argument("pipe:0")});
  std::filesystem::current_path(previous, ec);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->exit_code, 0);
  // Taken as a protocol, pipe:0 would mean standard input, which is /dev/null for a helper. A
  // reported format shows that the file itself was opened.
  EXPECT_NE(probed->standard_output.find("format_name="), std::string::npos);
}

}  // namespace
}  // namespace velmarind::engine
