/*
 * Plays a person at a desktop: it opens the program in a private home and drives it with page
 * scripts, real pointer moves and typed keys. The constructor prepares folders and process-wide
 * environment variables first, since the driver, the program and the drag source inherit them at
 * their start. Work inside the page goes through page() and the session; dragging and the native
 * chooser go through xdotool on the current display, outside the driver's sight.
 */
#include "support/program_window.hpp"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/media_files.hpp"
#include "support/xvfb_display.hpp"

namespace velmarind::testing {

namespace fs = std::filesystem;
using nlohmann::json;

DragSource::DragSource(const std::string& program, int x, int y, const std::vector<fs::path>& paths) {
  std::vector<std::string> args{program, std::to_string(x), std::to_string(y)};
  for (const auto& path : paths) args.push_back(path.string());
  std::vector<gchar*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  gint out = -1;
  GError* error = nullptr;
  // The child is left unreaped so that the waitpid calls in wait_for_end and the destructor can
  // collect it. The null environment makes it inherit this process's, DISPLAY included.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                nullptr, &out, nullptr, &error)) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start the drag source: " + message);
  }
  pid_ = pid;
  std::string line;
  pollfd watch{.fd = out, .events = POLLIN, .revents = 0};
  char c = 0;
  // Reads byte by byte and stops at the "y" of "ready", without needing the newline. The 30000 ms
  // bound holds for each byte awaited, not for the whole word; a timeout, end of output or read
  // error leaves the word incomplete.
  while (line != "ready" && ::poll(&watch, 1, 30000) > 0 && ::read(out, &c, 1) == 1) {
    if (c != '\n') line += c;
  }
  ::close(out);
  if (line != "ready") throw std::runtime_error("the drag source did not show its window");
}

DragSource::~DragSource() {
  // Once wait_for_end has collected the process, pid_ is -1, so no signal goes to a number the
  // system may have given to another process.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Any end of the process counts, whatever its exit status. It is collected here, and later calls
// return true at once.
bool DragSource::wait_for_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool xdotool(const std::string& words) {
  std::vector<std::string> args{"xdotool"};
  std::istringstream in(words);
  // Words are split at white space with no quoting, so an argument that holds a space cannot pass
  // through here; choose_in_dialog hands its path to run_program directly.
  for (std::string word; in >> word;) args.push_back(word);
  return run_program(std::move(args)).has_value();
}

namespace {

// Only the shared data the toolkit needs; no applications/ folder, so no
// file manager or any other program is known.
void limit_system_data(const fs::path& home) {
  const fs::path data = home / "system-data";
  fs::create_directories(data);
  for (const char* name : {"mime", "icons", "themes", "glib-2.0", "fonts"}) {
    const fs::path shared = fs::path("/usr/share") / name;
    std::error_code ignored;
    if (fs::exists(shared)) fs::create_directory_symlink(shared, data / name, ignored);
  }
  fs::create_directories(home / "system-config");
  ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (home / "system-config").c_str(), 1);
}

// page() puts these in front of each body, in the same function scope, so a body must not declare
// its own top-level text or sleep. text gives null for a missing element and collapses white
// space, so "A   B " becomes "A B".
constexpr std::string_view PAGE_HELPERS = R"js(
const text = (e) => (e ? e.textContent.replace(/\s+/g, " ").trim() : null);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)js";

}  // namespace

ProgramWindow::ProgramWindow(const std::string& automation_program, const std::string& drag_source_program,
                             const std::optional<std::string>& data_home)
    : drag_source_(drag_source_program) {
  const fs::path desktop = home_.path() / "Escritorio";
  fs::create_directories(desktop);
  // The config folder becomes XDG_CONFIG_HOME in the next call, and this file there names the
  // Desktop folder for the program.
  home_.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop.string() + "\"\n");
  use_private_desktop_home(home_.path(), data_home);
  limit_system_data(home_.path());
  // The driver hands its environment to the program: set before it starts.
  auto driver = WebDriver::start();
  if (!driver) throw std::runtime_error("WebKitWebDriver: " + driver.error());
  // On the heap, because the session keeps a pointer to the driver, whose address must not change.
  driver_ = std::make_unique<WebDriver>(std::move(*driver));
  auto session = WebDriverSession::open(*driver_, automation_program);
  if (!session) throw std::runtime_error("the program did not open: " + session.error());
  session_ = std::make_unique<WebDriverSession>(std::move(*session));
  wait_for(R"js(document.getElementById("root")?.childElementCount > 0 && document.querySelector("h1"))js",
           "the page drew itself");
  page("await document.fonts.ready; return true;");
}

ProgramWindow::~ProgramWindow() { close(); }

// The session goes first, as ending it sends a request that the driver must still answer. A second
// call, such as the destructor's, finds both empty. Nothing that needs the session may follow.
void ProgramWindow::close() {
  session_.reset();
  driver_.reset();
}

fs::path ProgramWindow::default_output_dir() const { return home_.path() / "Escritorio" / "Archivos Convertidos"; }

json ProgramWindow::page(std::string_view body) const {
  auto value = session_->run(std::string(PAGE_HELPERS) + std::string(body));
  if (!value) throw std::runtime_error("in the page: " + value.error());
  return *value;
}

// The condition is pasted between parentheses, so it must be one expression. If it throws, page()
// throws at once and nothing is retried.
json ProgramWindow::wait_for(std::string_view condition, std::string_view what, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each call polls for a few seconds, well inside the driver's script limit.
  const std::string body = "const until = Date.now() + 3000;\nwhile (true) {\n  const value = (() => (" +
                           std::string(condition) +
                           "))();\n  if (value) return value;\n  if (Date.now() > until) return null;\n"
                           "  await sleep(20);\n}";
  while (true) {
    json value = page(body);
    if (!value.is_null()) return value;
    // Tested only after a full round, so the condition gets at least one, and the wait can pass
    // its limit: with 90 seconds, a round begun at 89 ends near 92.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("timed out waiting for " + std::string(what) + "; the page shows: " +
                               page("return text(document.body);").dump());
    }
  }
}

std::string ProgramWindow::heading() const {
  const json title = page("return text(document.querySelector('h1'));");
  return title.is_string() ? title.get<std::string>() : std::string();
}

void ProgramWindow::click(std::string_view xpath) const {
  auto clicked = session_->click(xpath);
  if (!clicked) throw std::runtime_error("cannot click " + std::string(xpath) + ": " + clicked.error());
}

fs::path ProgramWindow::screenshot(std::string_view name) const {
  // What the page changed last must be painted before it is taken.
  page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
  auto png = session_->screenshot_png();
  if (!png) throw std::runtime_error("no screenshot: " + png.error());
  const fs::path folder = fs::current_path() / "e2e-screenshots";
  fs::create_directories(folder);
  const fs::path file = folder / (std::string(name) + ".png");
  // Overwrites an older picture of the same name. The temporary stream closes with this statement,
  // before the path is returned.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return file;
}

void ProgramWindow::drop(const std::vector<fs::path>& paths, const std::function<void()>& while_hovering) const {
  auto rect = session_->get("window/rect");
  if (!rect) throw std::runtime_error("no window rect: " + rect.error());
  // The rect is in screen coordinates, as are xdotool's. A window at (100, 50) gives a first hover
  // point of (520, 370); later steps add 10 and then 20, so the drop falls at (540, 390).
  const int x = (*rect)["x"].get<int>() + 420;
  const int y = (*rect)["y"].get<int>() + 320;
  // Beside the program's window, on the right of the screen.
  DragSource source(drag_source_, 1040, 100, paths);
  // The pointer picks the files up in the source window and carries them
  // over the page in small steps, as a hand does; the toolkit needs the
  // pauses to see a drag begin and to track it.
  const std::string over = "mousemove " + std::to_string(x) + " " + std::to_string(y);
  // The source window was asked for at (1040, 100), so the press comes 100 right of and 75 below
  // that point. No mouseup is sent here: the button stays down after xdotool exits.
  if (!xdotool("mousemove 1140 175 sleep 0.3 mousedown 1 sleep 0.2 mousemove 1150 180 sleep 0.2 "
               "mousemove 1100 190 sleep 0.2 mousemove 700 300 sleep 0.3 " +
               over + " sleep 0.3 mousemove " + std::to_string(x + 10) + " " + std::to_string(y + 10) +
               " sleep 0.3")) {
    throw std::runtime_error("xdotool could not carry the files");
  }
  if (while_hovering) while_hovering();
  if (!xdotool("mousemove " + std::to_string(x + 20) + " " + std::to_string(y + 20) + " sleep 0.3 mouseup 1")) {
    throw std::runtime_error("xdotool could not drop the files");
  }
  // Leaving sooner would run the source's destructor, which kills the process while the drag may
  // still be going on.
  if (!source.wait_for_end(std::chrono::seconds(30))) throw std::runtime_error("the drag did not end");
}

void ProgramWindow::choose_in_dialog(std::string_view button_xpath, const fs::path& path) const {
  const auto list = [] {
    std::vector<std::string> ids;
    std::istringstream in(run_program({"xdotool", "search", "--onlyvisible", "--class", "velmarind"}).value_or(""));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  };
  // Taken before the click, so that the chooser is recognised as a window that was not there yet.
  const auto before = list();
  click(button_xpath);
  std::string dialog;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dialog.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& id : list()) {
      if (std::ranges::find(before, id) == before.end()) dialog = id;
    }
    if (dialog.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (dialog.empty()) throw std::runtime_error("no file chooser appeared");
  // The chooser draws its widgets after it is mapped. It opens on its
  // recent files, where a folder chooser takes no typed location: it goes
  // to the home folder first (Alt+Home). "type" takes every word after it
  // as text, so Return goes in a call of its own.
  if (!xdotool("sleep 1 windowfocus --sync " + dialog + " key alt+Home sleep 0.5 key ctrl+l sleep 0.3") ||
      !run_program({"xdotool", "type", path.string()})) {
    throw std::runtime_error("cannot type into the file chooser");
  }
  // Returns without waiting for the chooser to close; the caller waits for what the page shows
  // next.
  if (!xdotool("sleep 0.3 key Return")) throw std::runtime_error("cannot accept the file chooser");
}

}  // namespace velmarind::testing
