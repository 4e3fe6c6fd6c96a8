// What a person can do to the window, or what can happen to it, while the
// program works: a right-click, a reload and a dead page process in the
// middle of a run of long sound files, a call that forges a channel, and
// converting pictures into their own folder with "Sobrescribir".

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/display_suite.hpp"
#include "support/media_files.hpp"
#include "support/program_window.hpp"
#include "support/temp_dir.hpp"

// Last: its macros would clash with the names above.
#include <X11/Xlib.h>

namespace velmarind {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The windows on screen now: a menu pops up as a window of its own.
int viewable_windows() {
  // Without a display the answer is -1, so a caller that first asks for more than zero windows
  // fails at once and does not compare two equal failures.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int viewable = 0;
  // Looks at the direct children of the root only, which is where a popup lands, and not at
  // windows nested inside another. Xlib allocates the list, hence the XFree below.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      // IsViewable asks for the window and its ancestors to be mapped, so a menu that exists but
      // is not shown does not count.
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
        ++viewable;
      }
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return viewable;
}

// Empty when the process ends while it is read.
std::string read_text(const fs::path& file) {
  // A file that cannot be opened leaves a failed stream and so an empty string; the catch covers a
  // read that throws because the process went away after the open.
  try {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::exception&) {
    return {};
  }
}

// The page processes of the program started below `home` (each test has its
// own home, whose folders the page process inherits).
std::vector<pid_t> page_processes(const fs::path& home) {
  std::vector<pid_t> found;
  // This whole entry is looked for in each candidate's environment. It tells this test's page
  // process from those of other programs or tests running on the same machine.
  const std::string wanted = "XDG_CONFIG_HOME=" + (home / "config").string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // In /proc the directories named by digits alone are processes; the rest, such as "self" or
    // "meminfo", are skipped before std::stol could see them.
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // The kernel cuts a process name to 15 characters, so the last "s" of the program's name is
    // absent here. A prefix is compared because comm ends in a line break.
    if (!read_text(entry.path() / "comm").starts_with("WebKitWebProces")) continue;
    const std::string environ = read_text(entry.path() / "environ");
    // Walks the entries, which are separated by NUL bytes. For "A=1\0B=2\0" the entries start at 0
    // and 4, and at 8 the loop ends. Each is compared at its full length, so a home whose path
    // merely begins like the wanted one does not match.
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      if (environ.compare(at, (end == std::string::npos ? environ.size() : end) - at, wanted) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// Starts a fresh program for each test and holds the steps the long-run tests share.
// start_long_run comes first, because it sets total_, which the button's label and the checks of a
// cancelled run are built from.
class E2eWindowLife : public testing::DisplaySuite {
 protected:
  void SetUp() override {
    program_ = std::make_unique<testing::ProgramWindow>(VELMARIND_AUTOMATION_PROGRAM, VELMARIND_DRAG_SOURCE);
  }
  void TearDown() override { program_.reset(); }
  testing::ProgramWindow& program() { return *program_; }

  // Long tracks, enough of them to keep the run going for a while.
  std::vector<fs::path> long_tracks(const testing::TempDir& root, long per_processor, int seconds) {
    const fs::path folder = root.path() / "Discos";
    fs::create_directories(folder);
    const fs::path track = root.path() / "pista.flac";
    // Encodes a single track; the others are hard links to it, so a run of dozens of files costs
    // one encode and one file's space.
    EXPECT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency=330:duration={}", seconds), "-ac",
                                 "2", "-c:a", "flac", track.string()}));
    // sysconf answers -1 when it cannot tell, and the 1 keeps the product below positive.
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    // With 6 tracks per processor, four processors get 24 files, while two would get 12 and are
    // raised to 16. Scaling with the machine keeps a fast one from finishing before the test acts.
    total_ = static_cast<int>(std::max(16L, per_processor * processors));
    for (int i = 1; i <= total_; ++i) fs::create_hard_link(track, folder / fmt::format("pista {:02}.flac", i));
    // Gives back the folder, not the tracks, so what is dropped is one item holding total_ files.
    return {folder};
  }

  void start_long_run(const testing::TempDir& root, long per_processor = 6, int seconds = 60) {
    program().drop(long_tracks(root, per_processor, seconds));
    program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
    program().click("//section[.//h2[.='Audio']]//select[not(@aria-label)]/option[.='MP3']");
    // The label holds the count, so the button is found only if the page counted every track.
    program().click(fmt::format("//button[.='Convertir {} archivos']", total_));
    wait_for_progress();
  }

  // The running view, advanced past its first file.
  json wait_for_progress() {
    // The heading starts with a count, and waiting for it to pass 0 proves that a file has
    // finished. The && chain ends in the heading's text, which is therefore what the call returns.
    return program().wait_for(R"js((() => {
      const bar = document.querySelector("[role=progressbar]");
      const cancel = [...document.querySelectorAll("button")].find((b) => b.textContent === "Cancelar");
      return bar && cancel && Number(text(document.querySelector("h1")).split(" ")[0]) > 0 &&
        text(document.querySelector("h1"));
    })())js", "the running view with its progress and Cancel");
  }

  // A reload by the page itself, as any reload; the driver's calls fail
  // while the old document goes.
  void reload() {
    // The reload waits 50 ms in a timer so that this call can return its 1 before its document
    // goes.
    program().page("setTimeout(() => location.reload(), 50); return 1;");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Sleeping before the first look lets the 50 ms timer fire, so the old document, still
      // complete and with its heading, is not taken for the new one.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      try {
        if (program().page(R"js(return document.readyState === "complete" && !!document.querySelector("h1");)js") == true) {
          return;
        }
      } catch (const std::exception&) {
      }
    }
    throw std::runtime_error("the page did not load again");
  }

  // Cancel, then the summary of the same run.
  json cancel_and_wait_for_summary() {
    program().click("//button[.='Cancelar']");
    // The definition list marks the done view. Cancelling lets the jobs at work finish, hence the
    // long limit.
    program().wait_for(R"js(document.querySelector("dl"))js", "the done view", std::chrono::seconds(120));
    return program().page(R"js(return {
      title: text(document.querySelector("h1")),
      figures: [...document.querySelectorAll("dl > div")].map((f) => [text(f.querySelector("dt")), text(f.querySelector("dd"))]),
      lines: [...document.querySelectorAll("main .text-ink-2 > p")].map(text),
    };)js");
  }

  // Compares the page's figures with the files on disk. With 24 files of which 5 reached the
  // output folder, the first figure must be "5" and the second line must speak of 19 left
  // unconverted.
  void expect_cancelled_run(const json& done) {
    EXPECT_EQ(done["title"], "Conversión cancelada");
    const auto converted = testing::list_names(program().default_output_dir()).size();
    EXPECT_LT(converted, static_cast<std::size_t>(total_));
    EXPECT_EQ(done["figures"][0][1], std::to_string(converted));
    EXPECT_EQ(done["lines"][1], fmt::format("{} archivos quedaron sin convertir.", total_ - converted));
  }

  std::unique_ptr<testing::ProgramWindow> program_;
  int total_ = 0;
};

TEST_F(E2eWindowLife, ARightClickShowsNoBrowserMenu) {
  const std::string window =
      testing::run_program({"xdotool", "search", "--onlyvisible", "--class", "velmarind"}).value_or("");
  ASSERT_FALSE(window.empty());
  // xdotool prints one window id per line; the first is used.
  const std::string id = window.substr(0, window.find('\n'));
  const int before = viewable_windows();
  ASSERT_GT(before, 0);
  // Button 3 is the right one, and the second of sleep gives a popup time to be mapped before the
  // windows are counted again.
  ASSERT_TRUE(testing::xdotool("mousemove --window " + id + " 300 300 click 3 sleep 1"));
  EXPECT_EQ(viewable_windows(), before) << "no popup appeared";
  // The page still takes its clicks afterwards.
  ASSERT_TRUE(testing::xdotool("key Escape mousemove --window " + id + " 310 310 click 3 sleep 0.5"));
  EXPECT_EQ(viewable_windows(), before);
  EXPECT_EQ(program().heading(), "Soltá tus archivos o carpetas");
}

TEST_F(E2eWindowLife, AReloadDuringARunComesBackToItsProgressCancelAndSummary) {
  testing::TempDir root;
  start_long_run(root, 6, 300);
  reload();
  const json title = wait_for_progress();
  // The total in the heading shows that the page rejoined the same run and did not start another.
  EXPECT_NE(title.get<std::string>().find(fmt::format("de {} archivos", total_)), std::string::npos) << title;
  program().screenshot("20-running-view-after-reload");
  expect_cancelled_run(cancel_and_wait_for_summary());
  // Once the page has its summary, a further reload starts afresh, keeping the folder.
  reload();
  program().wait_for(R"js(text(document.querySelector("h1")) === "Soltá tus archivos o carpetas")js",
                     "the drop view after the summary");
}

TEST_F(E2eWindowLife, ADeadPageProcessIsReplacedAndTheRunIsRejoined) {
  testing::TempDir root;
  // Long enough to outlast a page that comes back slowly on a busy machine.
  start_long_run(root, 10, 600);
  const auto processes = page_processes(program().home().path());
  ASSERT_EQ(processes.size(), 1u);
  // Read before the kill: the window belongs to the program and not to the page process, so the
  // same id serves afterwards.
  const std::string window =
      testing::run_program({"xdotool", "search", "--onlyvisible", "--class", "velmarind"}).value_or("");
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);

  // WebDriver ends its session with the page process, so from here on the
  // window is used as a person would: it shows the run again, and its Cancel
  // is the one control of that view, the first the keyboard reaches.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<pid_t> now;
  while (std::chrono::steady_clock::now() < deadline) {
    now = page_processes(program().home().path());
    // A different process id is the proof of a replacement, since the old process may still be
    // listed for a moment after the signal.
    if (!now.empty() && now.front() != processes.front()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(now.size(), 1u) << "a new page process";
  ASSERT_NE(now.front(), processes.front());
  // No session is left to ask whether the view is ready, so a fixed wait stands in for it before
  // the keys are sent.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  fs::create_directories("e2e-screenshots");
  EXPECT_TRUE(testing::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-i", ::getenv("DISPLAY"),
                                    "-frames:v", "1", "e2e-screenshots/21-running-view-after-restart.png"}));
  const std::string id = window.substr(0, window.find('\n'));
  ASSERT_TRUE(testing::xdotool("windowfocus --sync " + id + " sleep 0.3 key Tab sleep 0.3 key Return"));

  // Cancelled: the jobs at work finish, and no other starts.
  const fs::path out = program().default_output_dir();
  std::size_t seen = 0;
  auto stable_since = std::chrono::steady_clock::now();
  // Shares the deadline set after the kill, so the wait for the new process and this one together
  // fit in 60 seconds. A new name or a partial file, whose name starts with a dot, restarts the
  // clock; five quiet seconds mean the run has stopped.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto names = testing::list_names(out);
    const bool partial = std::ranges::any_of(names, [](const std::string& name) { return name.starts_with("."); });
    if (names.size() != seen || partial) {
      seen = names.size();
      stable_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stable_since > std::chrono::seconds(5)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, static_cast<std::size_t>(total_)) << "the run was cancelled from the page that came back";
}

TEST_F(E2eWindowLife, AChannelThePageNeverMadeStartsNothing) {
  const fs::path folder = program().home().path() / "forjada";
  // Doubled braces are fmt's way to write single ones. Dumping the path as JSON makes it a quoted
  // script string, and the two handlers of then turn a refusal into a value with "error" instead
  // of a failed script.
  const json reply = program().page(fmt::format(R"js(
    const request = {{ jobs: [], outputDir: {}, conflictPolicy: "rename", threadProfile: "balanced" }};
    return await window.__VELMARIND__.invoke("start_conversion", {{ request, onEvent: "__CHANNEL__:999" }})
      .then((value) => ({{ value }}), (error) => ({{ error }}));)js",
                                                json(folder.string()).dump()));
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  // The message must name the channel argument, so a refusal for another reason, such as the empty
  // job list, does not pass.
  EXPECT_NE(reply["error"].get<std::string>().find("onEvent"), std::string::npos) << reply.dump();
  EXPECT_FALSE(fs::exists(folder)) << "no folder was made";
  const json opened = program().page(R"js(
    return await window.__VELMARIND__.invoke("open_output_directory", {}).then(() => "", (error) => error);)js");
  EXPECT_EQ(opened, "Todavía no hay una carpeta de destino para abrir") << "the last output folder is untouched";
}

TEST_F(E2eWindowLife, PicturesConvertedIntoTheirOwnFolderWithOverwriteAreNotCopiedBesideThemselves) {
  testing::TempDir root;
  const fs::path folder = root.path() / "Fotos";
  fs::create_directories(folder);
  testing::TempDir::write_at(folder / "a_foto.png", [] {
    auto png = testing::encode_png(testing::two_halves(16, 8, {0, 90, 200, 255}, {200, 90, 0, 255}));
    return std::string(png.begin(), png.end());
  }());
  const auto jpeg = testing::encode_jpeg(testing::two_halves(16, 8, {200, 100, 0}, {0, 100, 200}));
  testing::TempDir::write_at(folder / "b_foto.jpg", std::string(jpeg.begin(), jpeg.end()));
  const auto original = testing::read_bytes(folder / "a_foto.png");

  program().drop({folder});
  program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
  // The output folder is the source folder itself, so the PNG's result would land on its own
  // source while the JPEG gets a new name.
  program().choose_in_dialog("//button[starts-with(., 'Guardar en')]", folder);
  program().wait_for(fmt::format(R"js(text([...document.querySelectorAll("button")]
    .find((b) => b.textContent.startsWith("Guardar en"))) === {})js", json("Guardar en " + folder.string()).dump()),
                     "the chosen folder");
  program().wait_for(R"js([...document.querySelectorAll("p")].find((p) => p.textContent.includes("ya existe")))js",
                     "the conflict notice");
  program().click("//div[@role='radiogroup' and @aria-label='Si el archivo ya existe']/label[.='Sobrescribir']");
  program().click("//button[.='Convertir 2 archivos']");
  program().wait_for(R"js(document.querySelector("dl"))js", "the done view");
  const json done = program().page(R"js(return {
    figures: [...document.querySelectorAll("dl > div")].map((f) => [text(f.querySelector("dt")), text(f.querySelector("dd"))]),
    lines: [...document.querySelectorAll("main .text-ink-2 > p")].map(text),
    sections: [...document.querySelectorAll("section.card")].map((s) => [text(s.querySelector("h2")), text(s.querySelector("p"))]),
    body: document.body.textContent,
  };)js");
  program().screenshot("22-done-view-same-folder");

  // b_foto.png is the one new name. A numbered copy of a_foto.png would show up here, and the next
  // check shows that the original was not rewritten either.
  EXPECT_EQ(testing::list_names(folder), (std::vector<std::string>{"a_foto.png", "b_foto.jpg", "b_foto.png"}));
  EXPECT_EQ(testing::read_bytes(folder / "a_foto.png"), original);
  EXPECT_EQ(done["figures"][0], json({"Convertido", "1"}));
  EXPECT_EQ(done["lines"], json({"Destino: " + folder.string(), "1 archivo se omitió porque ya existía."}));
  // This wording must not appear, so the untouched picture is not reported as a copy made without
  // re-encoding.
  EXPECT_EQ(done["body"].get<std::string>().find("sin recodificar"), std::string::npos) << done["body"];
  EXPECT_NE(std::ranges::find(done["sections"],
                              json({"Sin copia nueva",
                                    "Estos archivos no se convirtieron: el resultado habría sido el mismo archivo."})),
            done["sections"].end())
      << done["sections"].dump();
}

}  // namespace
}  // namespace velmarind
