#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::platform {
namespace {

namespace fs = std::filesystem;
using velmarind::testing::TempDir;

// The processes whose command line holds the marker.
int count_with_marker(const std::string& marker) {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    // A zombie has already ended and only awaits its parent, so it does not count as running.
    if (line.find(marker) != std::string::npos && state != "Z") ++found;
  }
  return found;
}

// Waits, within a generous bound, until no process holds the marker.
bool gone(const std::string& marker) {
  // At most 500 waits of 10 ms, about five seconds: far less than the 30 seconds the marked sleep
  // would last, so its natural end cannot pass for being killed.
  for (int i = 0; i < 500; ++i) {
    if (count_with_marker(marker) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The marker doubles as the argument of sleep, so it must stay a valid number of seconds: pid 4321
// and a time ending in 98765 give "30.432198765".
std::string unique_marker() { return "30." + std::to_string(::getpid()) + std::to_string(::time(nullptr) % 100000); }

TEST(RunProcess, AnArgumentNamingOurDescriptorKeepsItOpenForThatChildAlone) {
  TempDir dir;
  auto source = open_source_file(dir.write("fuente.txt", "contenido"));
  ASSERT_TRUE(source);
  const std::string path = descriptor_path(source->descriptor());
  auto ran = run_process_blocking("/bin/cat", {path});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0u);
  EXPECT_EQ(ran->standard_output, "contenido");
  // Named by no argument, it stays ours.
  auto other = run_process_blocking("/bin/sh", {"-c", "test -e " + path + " && echo heredado"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->standard_output, "");
}

TEST(RunProcess, HandsOnlyTheDescriptorItIsGiven) {
  TempDir dir;
  auto file = Folder::open(dir.path())->create_fresh_file("out.txt", "test");
  ASSERT_TRUE(file);
  // A descriptor someone opened without close-on-exec.
  const int stray = ::dup(file->descriptor());
  ASSERT_GT(stray, 3);
  const std::string look = "test -e /proc/$$/fd/" + std::to_string(stray) + " && echo heredado; test -e /proc/$$/fd/3 && echo 3";
  auto ran = run_process_blocking("/bin/sh", {"-c", "echo escrito >&3; " + look}, {.handed_descriptor = file->descriptor()});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0u);
  EXPECT_EQ(ran->standard_output, "3\n") << "only the handed descriptor reaches the child";
  ASSERT_TRUE(file->close());
  EXPECT_EQ(velmarind::testing::read_bytes(dir / "out.txt").size(), std::string("escrito\n").size());

  auto plain = run_process_blocking("/bin/sh", {"-c", look});
  ::close(stray);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->standard_output, "");
  EXPECT_EQ(run_process_blocking("/no/such/program", {}).error().kind(), ErrorKind::NotFound);
}

TEST(RunProcess, AChildEndsWhenTheProgramThatStartedItIsKilled) {
  const std::string marker = unique_marker();
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    (void)run_process_blocking("/bin/sleep", {marker});
    ::_exit(0);
  }
  while (count_with_marker(marker) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(gone(marker)) << "the helper outlived the program";
}

TEST(RunProcess, TheExitEndsEveryChildAndStartsNoOther) {
  const std::string marker = unique_marker() + "1";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Exit codes tell the test what happened: 10 + how it went.
    // Killed while waited for, or (when the exit came between its start and
    // its entry on the list) killed at once and reported as cancelled.
    bool first_ended = false;
    ChildProcesses children;
    std::thread job([&] {
      auto ran = run_process_blocking("/bin/sleep", {marker}, {.children = &children});
      first_ended = ran ? ran->exit_code == 128 + SIGKILL : ran.error().code() == ECANCELED;
    });
    while (count_with_marker(marker) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    children.end_all();
    job.join();
    auto refused = run_process_blocking("/bin/true", {}, {.children = &children});
    const bool refused_well = !refused && refused.error().code() == ECANCELED;
    ::_exit(first_ended && refused_well ? 10 : 11);
  }
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10) << "the running child was killed and no new one started";
  EXPECT_TRUE(gone(marker));
}

// A child that never ends (here one blocked opening a FIFO nobody writes)
// is killed at its time limit, its output so far kept, and says so; one
// that ends in time is not marked.
TEST(RunProcess, TimeLimitKillsAWaitingChildAndSaysSo) {
  TempDir dir;
  const auto fifo = dir / "tubo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string marker = unique_marker();
  auto ran = run_process_blocking("/bin/sh", {"-c", "echo antes; cat \"$0\" # " + marker, fifo.string()},
                         {.time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->time_limit_reached);
  EXPECT_EQ(ran->exit_code, 128u + SIGKILL);
  EXPECT_EQ(ran->standard_output, "antes\n");
  EXPECT_TRUE(gone(marker));

  auto quick = run_process_blocking("/bin/sh", {"-c", "exit 3"}, {.time_limit = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->time_limit_reached);
  EXPECT_EQ(quick->exit_code, 3u);
}

}  // namespace
}  // namespace velmarind::platform
