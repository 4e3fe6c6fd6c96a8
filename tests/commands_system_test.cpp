/*
 * Checks the system facts, paths, cancelling and open commands that surround a conversion. The
 * system facts and the log path are tested both with values passed in, where each case can be
 * staged, and through the calls that read the real machine. One test changes the process
 * environment and puts it back, since other tests in the same process depend on it. The open
 * commands get a recording opener, which shows the paths that reached it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/system.hpp"
#include "commands/convert.hpp"
#include "platform/system_info.hpp"
#include "support/command_doubles.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::commands {
namespace {

namespace fs = std::filesystem;
using testing::RecordingOpener;
using testing::TempDir;

TEST(SystemInfoFrom, CountsProcessorsAndPicksTheFolder) {
  struct Case {
    std::uint32_t processors;
    std::optional<fs::path> desktop, home;
    SystemInfo info;
  };
  // The second number is one less than the processors but at least 1, so 8 gives 7 while 2, 1 and
  // 0 all give 1. The folder goes under the desktop, else under the home, else stays relative.
  const Case cases[] = {
      {0, "/home/ana/Escritorio", "/home/ana", {0, 1, "/home/ana/Escritorio/Archivos Convertidos"}},
      {1, "/home/ana/Escritorio", "/home/ana", {1, 1, "/home/ana/Escritorio/Archivos Convertidos"}},
      {8, std::nullopt, "/home/ana", {8, 7, "/home/ana/Archivos Convertidos"}},
      {2, std::nullopt, std::nullopt, {2, 1, "Archivos Convertidos"}},
  };
  for (const auto& c : cases) EXPECT_EQ(system_info_from(c.processors, c.desktop, c.home), c.info);
}

TEST(GetSystemInfo, ReportsTheMachinesProcessors) {
  auto info = get_system_info();
  EXPECT_EQ(info.cpuCores, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(info.defaultOutputDir.filename(), "Archivos Convertidos");
  EXPECT_TRUE(info.defaultOutputDir.is_absolute());
}

TEST(ConversionLogPath, LivesUnderTheDataHomeOrElseTheTemporaryFolder) {
  EXPECT_EQ(conversion_log_path_from(fs::path("/home/ana/.local/share"), "/tmp"),
            "/home/ana/.local/share/Velmarind/conversion.log");
  EXPECT_EQ(conversion_log_path_from(std::nullopt, "/var/tmp"), "/var/tmp/Velmarind/conversion.log");
  EXPECT_EQ(build_conversion_log_path().filename(), "conversion.log");
  EXPECT_EQ(build_conversion_log_path().parent_path().filename(), "Velmarind");
}

// XDG's rule: a relative XDG_DATA_HOME is ignored and the default below the
// home folder taken; only without a usable home does the log go to the
// temporary folder.
TEST(ConversionLogPath, ARelativeDataHomeIsIgnored) {
  // nullopt stands for a variable that was not set, which must be unset again rather than set to
  // an empty text. The value is copied because getenv's pointer may not outlast a later setenv.
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  struct Case {
    const char* data_home;
    const char* home;
    fs::path log;
  };
  const Case cases[] = {
      {"/datos", "/home/ana", "/datos/Velmarind/conversion.log"},
      {"datos", "/home/ana", "/home/ana/.local/share/Velmarind/conversion.log"},
      {"", "/home/ana", "/home/ana/.local/share/Velmarind/conversion.log"},
      {"./datos", "ana", platform::temp_folder() / "Velmarind" / "conversion.log"},
  };
  for (const auto& c : cases) {
    ::setenv("XDG_DATA_HOME", c.data_home, 1);
    ::setenv("HOME", c.home, 1);
    // EXPECT rather than ASSERT: a failed row must not return from the test before the variables
    // are restored.
    EXPECT_EQ(build_conversion_log_path(), c.log) << c.data_home << " " << c.home;
  }
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name.c_str());
    }
  }
}

TEST(CancelConversion, EndsEveryStartMadeBeforeItAndNoLaterOne) {
  RunCancels runs;
  auto running = runs.flag_for_new_start();
  auto refused = runs.flag_for_new_start();  // a second start while the first runs
  cancel_conversion(runs);
  auto later = runs.flag_for_new_start();
  // All three flags are read after the one Cancel: the two taken before it are set, the one taken
  // after it is still false.
  EXPECT_TRUE(running->load());
  EXPECT_TRUE(refused->load());
  EXPECT_FALSE(later->load()) << "a Cancel never reaches a start made after it";
}

TEST(OpenOutputDirectory, AnswersForEachStateOfTheRememberedFolder) {
  TempDir dir;
  RecordingOpener opener;
  EXPECT_EQ(open_output_directory(std::nullopt, opener).error(), "Todavía no hay una carpeta de destino para abrir");
  EXPECT_EQ(open_output_directory(dir / "borrada", opener).error(),
            "La carpeta de destino ya no existe: " + (dir / "borrada").string());
  auto file = dir.write("archivo", "x");
  // A plain file at the path counts as a folder that is gone, and none of the three refusals
  // reaches the opener.
  EXPECT_EQ(open_output_directory(file, opener).error(), "La carpeta de destino ya no existe: " + file.string());
  EXPECT_TRUE(opener.opened().empty());

  EXPECT_TRUE(open_output_directory(dir.path(), opener).has_value());
  EXPECT_EQ(opener.opened(), std::vector<fs::path>{dir.path()});
  // The opener's own message comes back unchanged.
  opener.fail_with("no hay programa");
  EXPECT_EQ(open_output_directory(dir.path(), opener).error(), "no hay programa");
}

TEST(OpenConversionLog, OpensOnlyAnExistingFile) {
  TempDir dir;
  RecordingOpener opener;
  auto log = dir / "Velmarind" / "conversion.log";
  EXPECT_EQ(open_conversion_log(log, opener).error(), "El log técnico todavía no existe: " + log.string());
  fs::create_directories(log);  // a folder where the file should be
  EXPECT_EQ(open_conversion_log(log, opener).error(), "El log técnico todavía no existe: " + log.string());
  // Removes the empty folder so that a file can take the same path; the parent made along with it
  // stays.
  fs::remove(log);
  TempDir::write_at(log, "1 | ERROR | ...\n");
  EXPECT_TRUE(open_conversion_log(log, opener).has_value());
  EXPECT_EQ(opener.opened(), std::vector<fs::path>{log});
}

}  // namespace
}  // namespace velmarind::commands
