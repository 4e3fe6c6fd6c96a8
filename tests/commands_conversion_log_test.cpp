/*
 * Checks the log of failed conversions, from the text of one entry up to the file on disk.
 * debug_conversion_error gives the detail text, conversion_log_line builds one escaped line around
 * it with the time, source, folder and target, and append_conversion_log writes such a line under
 * a lock that the tests share. The escaping is what keeps one failure to one line, so several
 * cases count lines as well as compare text. Some disk cases cover logs that must not be written,
 * where the error has to reach both the caller and standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/conversion_log.hpp"
#include "engine/target_format.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::commands {
namespace {

namespace fs = std::filesystem;
using engine::ConversionError;
using platform::ErrorKind;
using platform::SystemError;
using testing::TempDir;

engine::JobSpec job_for(fs::path source, std::string target = "jpeg") {
  engine::JobSpec job;
  job.item.id = "id-1";
  job.item.path = std::move(source);
  job.item.name = job.item.path.filename().string();
  job.targetFormat = engine::find_target_format(target);
  return job;
}

// The process's lock, as start-up would make it.
ConversionLogLock log_lock;

// A log that does not exist reads as empty text and gives no lines, so callers notice it by the
// line count. The check on the last character catches an entry cut short, which getline would
// otherwise return like a whole one.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends in the middle of a line";
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

TEST(DebugConversionError, EachVariantHasItsDetailForm) {
  struct Case {
    ConversionError error;
    std::string detail;
  };
  // A system error has four forms here, by how it was made: from errno it shows the code, kind and
  // system text as Os; from a bare kind, Kind(...); with a message, Error; around another error,
  // Custom with the inner one in its own form.
  const Case cases[] = {
      {ConversionError::missing(), "Missing"},
      {ConversionError::corrupt(), "Corrupt"},
      {ConversionError::protected_source(), "Protected"},
      {ConversionError::unsupported(), "Unsupported"},
      {ConversionError::no_audio(), "NoAudio"},
      {ConversionError::engine_missing(), "EngineMissing"},
      {ConversionError::failed("la imagen es demasiado grande"), "Failed(\"la imagen es demasiado grande\")"},
      {ConversionError::failed("dijo \"no\"\n"), "Failed(\"dijo \\\"no\\\"\\n\")"},
      {ConversionError::io(SystemError::from_errno(ENOSPC)),
       "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })"},
      {ConversionError::io(SystemError::of_kind(ErrorKind::NotFound)), "Io(Kind(NotFound))"},
      {ConversionError::io(SystemError::with_message(ErrorKind::WriteZero, "failed to write whole buffer")),
       "Io(Error { kind: WriteZero, message: \"failed to write whole buffer\" })"},
      {ConversionError::io(SystemError::wrapping(ErrorKind::Other, SystemError::of_kind(ErrorKind::Interrupted))),
       "Io(Custom { kind: Other, error: Kind(Interrupted) })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_conversion_error(c.error), c.detail);
}

TEST(ConversionLogLine, QuotesThePathsAndTheTarget) {
  // Inside the quotes a backslash is doubled, while ñ and the single quotes stay as they are.
  auto line = conversion_log_line(1700000000, job_for("C:\\fotos\\año 'uno'.heic"), "/salida",
                                  ConversionError::corrupt());
  EXPECT_EQ(line,
            "1700000000 | ERROR | source=\"C:\\\\fotos\\\\año 'uno'.heic\" | output_dir=\"/salida\" | target=\"jpeg\""
            " | detail=Corrupt\n");
}

// The reader's or helper's own words stand beside the detail, quoted like
// everything else, so the log says what broke.
TEST(ConversionLogLine, HoldsTheReasonBesideTheDetail) {
  auto line = conversion_log_line(5, job_for("/a.tif", "png"), "/out",
                                  ConversionError::corrupt().with_reason("TIFFReadDirectory: \"bad\"\nIFD"));
  EXPECT_EQ(line,
            "5 | ERROR | source=\"/a.tif\" | output_dir=\"/out\" | target=\"png\" | detail=Corrupt"
            " | reason=\"TIFFReadDirectory: \\\"bad\\\"\\nIFD\"\n");
}

TEST(ConversionLogLine, EscapesCombiningMarksAndControlCharacters) {
  // "é" as e + U+0301, a tab and U+0001.
  auto line = conversion_log_line(0, job_for("/fotos/cafe\xCC\x81\t\x01.png", "png"), "/out\"s",
                                  ConversionError::missing());
  EXPECT_EQ(line,
            "0 | ERROR | source=\"/fotos/cafe\\u{301}\\t\\u{1}.png\" | output_dir=\"/out\\\"s\" | target=\"png\""
            " | detail=Missing\n");
}

TEST(AppendConversionLog, CreatesTheFolderAndAppendsWholeLines) {
  TempDir dir;
  // Two folder levels are missing, so more than the direct parent has to be made. The second call
  // finds the file and must add to it.
  auto log = dir / "Velmarind" / "sub" / "conversion.log";
  ASSERT_TRUE(append_conversion_log(log_lock, log, job_for("/a.heic"), "/out", ConversionError::corrupt()).has_value());
  ASSERT_TRUE(append_conversion_log(log_lock, log, job_for("/b.heic"), "/out", ConversionError::missing()).has_value());
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]+ \\| ERROR \\| source=\"/a.heic\" .* detail=Corrupt"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("detail=Missing"));
}

TEST(AppendConversionLog, ALineFeedInTheSourceCannotForgeASecondLine) {
  TempDir dir;
  auto log = dir / "conversion.log";
  // The source path holds a line feed followed by a complete made-up entry. Escaped, the line feed
  // is a backslash and an n, and the inner quotes get backslashes, so the whole text stays within
  // the source field.
  const std::string forged = "/a.png\n1700000000 | ERROR | source=\"/otro\" | detail=Missing";
  ASSERT_TRUE(append_conversion_log(log_lock, log, job_for(forged), "/out", ConversionError::corrupt()).has_value());
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("source=\"/a.png\\n1700000000 | ERROR | source=\\\"/otro\\\" | "
                                             "detail=Missing\" | output_dir="));
}

TEST(AppendConversionLog, ConcurrentFailuresNeverInterleave) {
  TempDir dir;
  auto log = dir / "conversion.log";
  constexpr int THREADS = 8;
  // A long payload makes a torn write visible.
  const std::string payload(20000, 'z');
  std::latch together(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      // The latch lets all eight threads go at once, so that their writes are likely to overlap.
      // The results are dropped because a lost entry shows in the line count after the joins.
      together.arrive_and_wait();
      (void)append_conversion_log(log_lock, log, job_for("/src/" + std::to_string(i)), "/out", ConversionError::failed(payload));
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS));
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::EndsWith("detail=Failed(\"" + payload + "\")"));
  }
}

TEST(AppendConversionLog, AFolderThatCannotBeMadeIsReportedOnStandardError) {
  TempDir dir;
  // A plain file stands where a folder is needed, so making the folder fails with error 20 even
  // for root, whom permissions would not stop.
  auto blocker = dir.write("bloqueo", "x");
  auto log = blocker / "Velmarind" / "conversion.log";
  ::testing::internal::CaptureStderr();
  auto appended = append_conversion_log(log_lock, log, job_for("/a.png"), "/out", ConversionError::corrupt());
  auto said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(said, "No se pudo escribir el log de conversión " + log.string() + ": Not a directory (os error 20)\n");
}

// What another user (or a mistake) may have put at the log's name: none of it
// is written through, none of it makes the job wait, each gives one line on
// the standard error stream.
TEST(AppendConversionLog, ALinkAFifoOrAForeignFolderAtTheLogIsRefusedWithoutWaiting) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& victim)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO with nobody reading it",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder, folder.parent_path());
         // Opening this FIFO for writing in the ordinary way would wait for a reader. Error 6 is
         // what a non-blocking open gives when there is none.
         ASSERT_EQ(::mkfifo((folder / "conversion.log").c_str(), 0600), 0);
       },
       "No such device or address (os error 6)"},
      {"a link to another file",
       [](const fs::path& folder, const fs::path& victim) {
         fs::create_directory(folder);
         // Error 40 is what an open that refuses to follow a link gives when the log's name is
         // one.
         fs::create_symlink(victim, folder / "conversion.log");
       },
       "Too many levels of symbolic links (os error 40)"},
      {"the log's folder as a link",
       [](const fs::path& folder, const fs::path& victim) { fs::create_directory_symlink(victim.parent_path(), folder); },
       "Not a directory (os error 20)"},
      {"the log's folder made first by another user",
       [](const fs::path& folder, const fs::path& victim) {
         fs::create_directory(folder);
         fs::create_symlink(victim, folder / "conversion.log");
         // lchown changes the link itself, where chown would follow it to the victim. The link
         // would be refused too, yet the expected reason is the folder's owner and not error 40,
         // so the folder's owner is judged first.
         ASSERT_EQ(::lchown((folder / "conversion.log").c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "la carpeta es de otro usuario"},
  };
  // For root, file permissions do not stand in the way, so the refusals below come from the kind
  // or owner of what is found. The cases are skipped together, though only the last one changes
  // owners.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  for (const auto& c : cases) {
    TempDir dir;
    // The victim gets a folder of its own, because one case links the log's whole folder to it.
    const auto victim = dir.write("victima/.bashrc", "original\n");
    const auto log = dir / "Velmarind" / "conversion.log";
    c.arrange(log.parent_path(), victim);
    ::testing::internal::CaptureStderr();
    auto appended = append_conversion_log(log_lock, log, job_for("/$(rm -rf ~).png"), "/out", ConversionError::corrupt());
    auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(appended.has_value()) << c.name;
    EXPECT_EQ(said, "No se pudo escribir el log de conversión " + log.string() + ": " + c.reason + "\n") << c.name;
    EXPECT_EQ(read_lines(victim), std::vector<std::string>{"original"}) << c.name;
  }
}

TEST(AppendConversionLog, AFolderItMakesIsPrivateToTheUser) {
  TempDir dir;
  const auto log = dir / "tmp" / "Velmarind" / "conversion.log";
  ASSERT_TRUE(append_conversion_log(log_lock, log, job_for("/a.png"), "/out", ConversionError::corrupt()));
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::lstat(log.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(log.c_str(), &file), 0);
  // The mask drops the file type bits and keeps the set-id and sticky bits beside the permissions,
  // so none of those may be set either.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(read_lines(log).size(), 1u);
}

}  // namespace
}  // namespace velmarind::commands
