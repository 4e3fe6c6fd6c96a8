// The program ended in the middle of a run, as a person or the system ends
// it: the window closed with its close button, a plain kill, a kill that
// cannot be caught. Afterwards no helper program keeps running, and (where
// the program had the chance to clean up) no half-written file is left.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/media_files.hpp"
#include "support/program_window.hpp"
#include "support/temp_dir.hpp"
#include "support/display_suite.hpp"

// Last: its macros (None, Bool, …) would clash with the headers above.
#include <X11/Xlib.h>

namespace velmarind {
namespace {

namespace fs = std::filesystem;

// Running processes (not the ended ones not yet reaped) other than `except`
// that work on files of the folder: their command line names it, or they
// hold one of its files open (a helper is handed its source that way).
std::vector<pid_t> processes_working_in(const fs::path& folder, pid_t except = -1) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || std::stoi(name) == except) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream stat(entry.path() / "stat");
    std::string pid, command, state;
    stat >> pid >> command >> state;
    if (state == "Z") continue;
    bool works = line.find(folder.string()) != std::string::npos;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec)) {
      works = works || fs::read_symlink(fd.path(), ec).string().starts_with(folder.string() + "/");
    }
    if (works) found.push_back(std::stoi(name));
  }
  return found;
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, command, state;
  return static_cast<bool>(stat >> id >> command >> state) && state != "Z";
}

std::vector<std::string> partial_files(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;  // the run has not made it yet
  for (const auto& name : testing::list_names(folder)) {
    if (name.find(".partial.") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The program's window as the X server knows it, and its process.
struct ProgramOnScreen {
  unsigned long window = 0;
  pid_t pid = -1;
};

ProgramOnScreen find_program_window() {
  auto ids = testing::run_program({"xdotool", "search", "--onlyvisible", "--class", "velmarind"});
  if (!ids || ids->empty()) throw std::runtime_error("the program's window is not on the screen");
  ProgramOnScreen found;
  found.window = std::stoul(ids->substr(0, ids->find('\n')));
  auto pid = testing::run_program({"xdotool", "getwindowpid", std::to_string(found.window)});
  if (!pid) throw std::runtime_error("the program's window names no process");
  found.pid = std::stoi(*pid);
  return found;
}

// What a window manager sends when the person clicks the close button.
void press_close_button(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("cannot open the display");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

class E2eClosing : public testing::DisplaySuite {};


TEST_F(E2eClosing, EndingTheProgramDuringARunLeavesNoHelperRunning) {
  // Minute-long tracks, more than the run has workers: ffmpeg is at work on
  // several of them whenever the program is ended.
  testing::TempDir root;
  const fs::path folder = root.path() / "Grabaciones largas";
  fs::create_directories(folder);
  const fs::path track = root.path() / "larga.flac";
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=220:duration=60", "-ac", "2", "-c:a", "flac",
                               track.string()}));
  const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  const int total = std::max(4, static_cast<int>(processors));
  for (int i = 1; i <= total; ++i) fs::create_hard_link(track, folder / fmt::format("toma {:02}.flac", i));

  const struct {
    const char* how;
    int signal;  // 0: the close button
    bool cleans_up;
  } endings[] = {
      {"the close button", 0, true},
      {"a plain kill", SIGTERM, true},
      {"a kill that cannot be caught", SIGKILL, false},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    testing::ProgramWindow program(VELMARIND_AUTOMATION_PROGRAM, VELMARIND_DRAG_SOURCE);
    const fs::path out = program.default_output_dir();
    program.drop({folder});
    program.wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
    program.click("//section[.//h2[.='Audio']]//select[not(@aria-label)]/option[.='MP3']");
    program.click(fmt::format("//button[.='Convertir {} archivos']", total));

    // Wait until ffmpeg is writing partial files, as a person would see it.
    const ProgramOnScreen shown = find_program_window();
    // Helpers come and go (a job's ffprobe is brief): the ones seen at work
    // together with a partial file are what the ending must not outlive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pid_t> at_work;
    while (std::chrono::steady_clock::now() < deadline &&
           (partial_files(out).empty() || (at_work = processes_working_in(folder, shown.pid)).empty())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(partial_files(out).empty()) << "no job was ever seen at work";
    ASSERT_FALSE(at_work.empty());

    if (ending.signal == 0) {
      press_close_button(shown.window);
    } else {
      ::kill(shown.pid, ending.signal);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(running(shown.pid)) << "the program ended";
    EXPECT_EQ(processes_working_in(folder), std::vector<pid_t>{}) << "no helper keeps running";
    if (ending.cleans_up) {
      EXPECT_EQ(partial_files(out), std::vector<std::string>{}) << "no half-written file is left";
    }
    for (const auto& name : testing::list_names(out)) {
      if (name.find(".partial.") != std::string::npos) continue;
      const auto probe = testing::ffprobe(out / name);
      ASSERT_TRUE(probe.is_object()) << name;
      EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 60.0, 0.2) << name << " is whole";
    }
    fs::remove_all(out);
  }
}

}  // namespace
}  // namespace velmarind
