// The window's own figures, each beside its peer:
//
//   window_bench startup [--rounds N]
//     exec to the first text on screen, the program against a bare WebKitGTK
//     window showing a static page (bare_page), alternated; the screen of a
//     private Xvfb is read every few milliseconds until text shows.
//   window_bench list [--rounds N] [--files N]
//     100,000 files (or N, 100 a folder) dropped on the page (the drop event
//     handed to the page as the shell hands it, through WebKitWebDriver)
//     until the ready view's list is on screen, against
//     `find -printf '%s %p\n'` on the same tree, alternated; also the
//     longest pause between two frames of the page meanwhile, and per round
//     the stages the time went to.
//   window_bench memory [--rounds N] [--files N]
//     what the program (the native side) and its web process hold: idle,
//     then after each of N drops of the same 500,000 files (or N), once the
//     list is on screen and the page has let go of the answer.
//
// Prints ours, peer and ratio (medians). Needs Xvfb and WebKitWebDriver;
// built with the program: cmake --build build --target window_bench, then
// build/bench/window_bench startup (or list). The machine's load moves both
// sides; compare the ratio and the difference of one run.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/xvfb_display.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace testing = velmarind::testing;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

pid_t spawn(const std::vector<std::string>& arguments, const char* output = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  if (::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (child < 0) throw std::runtime_error("cannot start " + arguments.front());
  return child;
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& peer, const char* peer_name) {
  const double a = median(ours);
  const double b = median(peer);
  std::printf("%-28s ours %7.3f s   peer (%s) %7.3f s   ratio %5.2f   difference %+6.3f s   (%zu rounds)\n", what, a,
              peer_name, b, b > 0 ? a / b : 0.0, a - b, ours.size());
}

// ---- start-up ---------------------------------------------------------------

// What the window shows at one moment: anything at all (the root of a bare
// Xvfb is black), the page's paper, and text: dark pixels on rows that are
// not a rule across the window.
struct Screen {
  bool window = false;
  bool paper = false;
  bool text = false;
};

Screen look(Display* display) {
  constexpr int WIDTH = 880;
  constexpr int HEIGHT = 640;
  Screen seen;
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, WIDTH, HEIGHT, AllPlanes, ZPixmap);
  if (image == nullptr) return seen;
  int text = 0;
  for (int y = 0; y < HEIGHT; ++y) {
    int dark = 0;
    for (int x = 0; x < WIDTH; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
      seen.window = seen.window || pixel != 0;
      seen.paper = seen.paper || pixel == 0xede8dc;
      if (pixel != 0 && ((pixel >> 16) & 0xff) < 110 && ((pixel >> 8) & 0xff) < 110 && (pixel & 0xff) < 110) ++dark;
    }
    if (dark < WIDTH / 3) text += dark;
  }
  XDestroyImage(image);
  seen.text = text >= 40;
  return seen;
}

// Seconds from exec to the first text; `timeline` gets when the window and
// the page's paper first showed.
double time_to_text(Display* display, const std::string& program, std::string* timeline = nullptr) {
  const auto start = Clock::now();
  const pid_t child = spawn({program});
  double window = -1;
  double paper = -1;
  double seen = -1;
  while (seconds_since(start) < 20) {
    const Screen now = look(display);
    if (now.window && window < 0) window = seconds_since(start);
    if (now.paper && paper < 0) paper = seconds_since(start);
    if (now.text) {
      seen = seconds_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // Let the screen clear before the next start.
  while (look(display).window) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (seen < 0) throw std::runtime_error(program + " showed no text within 20 s");
  if (timeline != nullptr) {
    char line[160];
    std::snprintf(line, sizeof line, "window %.3f s, paper %.3f s, text %.3f s", window, paper, seen);
    *timeline = line;
  }
  return seen;
}

void startup(int rounds) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("cannot open the display");
  // One warm start each first: the first start of all also fills the disk cache.
  time_to_text(display, VELMARIND_PROGRAM);
  time_to_text(display, BARE_PAGE_PROGRAM);
  std::vector<double> ours;
  std::vector<double> bare;
  for (int round = 0; round < rounds; ++round) {
    std::string ours_line;
    std::string bare_line;
    ours.push_back(time_to_text(display, VELMARIND_PROGRAM, &ours_line));
    bare.push_back(time_to_text(display, BARE_PAGE_PROGRAM, &bare_line));
    std::fprintf(stderr, "round %d: ours %s; bare %s\n", round, ours_line.c_str(), bare_line.c_str());
  }
  XCloseDisplay(display);
  report("exec to first text", ours, bare, "bare WebKitGTK page");
}

// ---- a large drop -------------------------------------------------------------

constexpr int FILES_PER_FOLDER = 100;
constexpr const char* EXTENSIONS[] = {"jpg", "png", "heic", "cr2", "mp3", "flac", "wav", "mkv", "mp4", "txt"};

void make_tree(const fs::path& root, int files) {
  for (int folder = 0; folder < files / FILES_PER_FOLDER; ++folder) {
    const fs::path dir = root / ("carpeta" + std::to_string(folder));
    fs::create_directories(dir);
    for (int i = 0; i < FILES_PER_FOLDER; ++i) {
      const fs::path file = dir / ("archivo" + std::to_string(i) + "." + EXTENSIONS[i % std::size(EXTENSIONS)]);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) throw std::runtime_error("cannot write " + file.string());
      ::close(fd);
    }
  }
}

double time_find(const fs::path& root) {
  const auto start = Clock::now();
  const pid_t child = spawn({"find", root.string(), "-printf", "%s %p\n"});
  ::waitpid(child, nullptr, 0);
  return seconds_since(start);
}

// The drop as the shell hands it to the page's listener; then the ready
// view's title with the count, and the frame that draws it. Gives the seconds to
// that frame and the longest pause between two frames until then.
constexpr const char* DROP_AND_WAIT = R"js(
  const frames = [];
  let watching = true;
  const tick = (time) => { frames.push(time); if (watching) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const start = performance.now();
  // Where the time went, in ms since the drop: the answer's first piece
  // asked for (the native side done), every piece read, the answer parsed,
  // the title in the page. Only the large answer's own parse is marked.
  const stages = {};
  window.__benchStage = (name) => {
    if (!(name in stages)) stages[name] = Math.round(performance.now() - start);
  };
  if (!window.__benchWatching) {
    window.__benchWatching = true;
    const realFetch = window.fetch;
    window.fetch = (...args) => {
      window.__benchStage("answered");
      return realFetch(...args);
    };
    const realParse = JSON.parse;
    JSON.parse = (text, ...rest) => {
      if (text.length < 1e6) return realParse(text, ...rest);
      window.__benchStage("read");
      const value = realParse(text, ...rest);
      window.__benchStage("parsed");
      return value;
    };
  }
  // Watched as the page changes, not polled: a poll that wakes after the
  // frame that drew the title would wait for the next one, which comes only
  // after whatever long task that frame set off.
  const listed = (() => (document.querySelector("h1")?.textContent ?? "").includes("archivos listos"));
  let watcher;
  const drawn = new Promise((resolve) => {
    watcher = new MutationObserver(() => {
      if (!listed()) return;
      watcher.disconnect();
      window.__benchStage("listed");
      // The frame that draws it: its callbacks run just before it is painted.
      requestAnimationFrame(resolve);
    });
    watcher.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  for (let id = 0; id < 16; id += 1)
    window.__VELMARIND_NATIVE__.emit(id, { type: "drop", paths: [ROOT], position: { x: 10, y: 10 } });
  await drawn;
  const shown = performance.now() - start;
  watching = false;
  let pause = 0;
  for (let i = 1; i < frames.length; i += 1) pause = Math.max(pause, frames[i] - frames[i - 1]);
  return { shown: shown / 1000, pause: pause / 1000, title: document.querySelector("h1").textContent, stages };)js";

constexpr const char* START_OVER = R"js(
  // Let the conflict check that follows the list end before starting over.
  await new Promise((resolve) => setTimeout(resolve, 4000));
  [...document.querySelectorAll("button")].find((b) => b.textContent.includes("Empezar de nuevo")).click();
  while (!document.querySelector("[aria-label='Zona para soltar archivos']"))
    await new Promise((resolve) => setTimeout(resolve, 20));
  return true;)js";

// A tree of `files` pictures, and the program's window drawn with its fonts,
// ready for the tree to be dropped. The driver lives on the heap: the
// session points at it.
struct DrawnWindow {
  testing::TempDir tree;
  fs::path root;
  std::unique_ptr<testing::WebDriver> driver;
  std::optional<testing::WebDriverSession> program;

  explicit DrawnWindow(int files) : root(tree.path() / "árbol") {
    make_tree(root, files);
    auto started = testing::WebDriver::start();
    if (!started) throw std::runtime_error(started.error());
    driver = std::make_unique<testing::WebDriver>(std::move(*started));
    auto opened = testing::WebDriverSession::open(*driver, VELMARIND_AUTOMATION_PROGRAM);
    if (!opened) throw std::runtime_error(opened.error());
    program.emplace(std::move(*opened));
    auto drawn = program->run(R"js(
      while (!document.querySelector("h1")) await new Promise((r) => setTimeout(r, 20));
      await document.fonts.ready;
      return true;)js");
    if (!drawn) throw std::runtime_error(drawn.error());
  }
};

void list(int rounds, int files) {
  DrawnWindow window(files);
  const fs::path& root = window.root;
  auto& program = window.program;

  std::string script = DROP_AND_WAIT;
  script.replace(script.find("ROOT"), 4, json(root.string()).dump());
  std::vector<double> ours;
  std::vector<double> peer;
  std::vector<double> pauses;
  for (int round = 0; round <= rounds; ++round) {
    const double found = time_find(root);
    auto shown = program->run(script);
    if (!shown) throw std::runtime_error(shown.error());
    if (round > 0) {  // the first round warms the caches and the classification pool
      peer.push_back(found);
      ours.push_back((*shown)["shown"].get<double>());
      pauses.push_back((*shown)["pause"].get<double>());
    }
    std::fprintf(stderr, "round %d: %s, find %.3f s\n", round, shown->dump().c_str(), found);
    auto again = program->run(START_OVER);
    if (!again) throw std::runtime_error(again.error());
  }
  report("drop to list on screen", ours, peer, "find -printf");
  std::printf("%-28s longest pause between two frames of the page: median %.3f s, worst %.3f s\n", "",
              median(pauses), *std::ranges::max_element(pauses));
}

// ---- memory held after drops -------------------------------------------------

// Resident set of a process, in MiB; 0 when it is gone.
double resident_mib(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib / 1024;
}

// The processes running `program` (by its file) whose parent is `parent`,
// or any parent when none is given.
std::vector<pid_t> processes_of(const std::string& program, pid_t parent = 0) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code failed;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", failed);
    if (failed || exe.filename() != fs::path(program).filename()) continue;
    std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    int pid = 0;
    int ppid = 0;
    char state = 0;
    char comm[256];
    const bool read = std::fscanf(stat, "%d %255s %c %d", &pid, comm, &state, &ppid) == 4;
    std::fclose(stat);
    if (read && (parent == 0 || ppid == parent)) found.push_back(pid);
  }
  return found;
}

void memory(int rounds, int files) {
  DrawnWindow window(files);
  const fs::path& root = window.root;
  auto& program = window.program;
  // This bench's own program: the one whose parent is this bench's driver.
  pid_t native = 0;
  for (const pid_t driver_pid : processes_of("WebKitWebDriver", ::getpid())) {
    for (const pid_t pid : processes_of(VELMARIND_AUTOMATION_PROGRAM, driver_pid)) native = pid;
  }
  if (native == 0) throw std::runtime_error("cannot find the program's process");
  const auto web_process = [&] {
    double total = 0;
    for (const pid_t pid : processes_of("WebKitWebProcess", native)) total += resident_mib(pid);
    return total;
  };
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
  settle();
  std::printf("%-28s native %7.1f MiB   web process %7.1f MiB\n", "idle", resident_mib(native), web_process());
  std::string script = DROP_AND_WAIT;
  script.replace(script.find("ROOT"), 4, json(root.string()).dump());
  for (int round = 1; round <= rounds; ++round) {
    auto shown = program->run(script);
    if (!shown) throw std::runtime_error(shown.error());
    // The list is followed by the page's conflict check of every file, a
    // call of its own: watched until it has long ended.
    double peak = 0;
    double at_three = 0;
    for (int tick = 1; tick <= 60; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      peak = std::max(peak, resident_mib(native));
      if (tick == 6) at_three = resident_mib(native);
    }
    char what[64];
    std::snprintf(what, sizeof what, "drop %d (%s)", round, (*shown)["title"].get<std::string>().c_str());
    std::printf("%-28s native %7.1f MiB 3 s after the list, %7.1f MiB at most, %7.1f MiB 30 s after   web process %7.1f MiB"
                "   (list on screen in %.3f s)\n",
                what, at_three, peak, resident_mib(native), web_process(), (*shown)["shown"].get<double>());
    std::fflush(stdout);
    auto again = program->run(START_OVER);
    if (!again) throw std::runtime_error(again.error());
  }
  settle();
  std::printf("%-28s native %7.1f MiB   web process %7.1f MiB\n", "after starting over", resident_mib(native),
              web_process());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  int rounds = 5;
  int files = 0;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--rounds") rounds = std::atoi(std::string(args[i + 1]).c_str());
    if (args[i] == "--files") files = std::atoi(std::string(args[i + 1]).c_str());
  }
  if (args.empty() || (args[0] != "startup" && args[0] != "list" && args[0] != "memory")) {
    std::fprintf(stderr, "usage: window_bench startup|list|memory [--rounds N] [--files N]\n");
    return 2;
  }
  try {
    testing::TempDir home;
    fs::create_directories(home.path() / "Escritorio");
    home.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (home.path() / "Escritorio").string() + "\"\n");
    testing::use_private_desktop_home(home.path());
    auto display = testing::XvfbDisplay::start();
    if (!display) throw std::runtime_error(display.error());
    if (args[0] == "startup") {
      startup(rounds);
    } else if (args[0] == "list") {
      list(rounds, files > 0 ? files : 100000);
    } else {
      memory(rounds, files > 0 ? files : 500000);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "window_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
