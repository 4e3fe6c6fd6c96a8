// The program itself: its test build started by WebKitWebDriver under a
// private Xvfb, driven through the page as the end-to-end tests drive it.

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/display_suite.hpp"

namespace velmarind::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The tests share one home, one display and one driver, and each opens a program session of its
// own. Since the home is shared, web data stored by one session is still there for the next, also
// across tests.
class ShellProgram : public testing::DisplaySuite {
 protected:
  // A home of its own: the program keeps its web data there, and the
  // Desktop folder is known.
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    fs::create_directories(desktop());
    home_->write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop().string() + "\"\n");
    // Comes before the display and the driver are started, so that what they launch begins with
    // the private home already set.
    testing::use_private_desktop_home(home_->path());
    DisplaySuite::SetUpTestSuite();
    auto driver = testing::WebDriver::start();
    // Thrown rather than asserted: without a driver none of the tests below could run.
    if (!driver) throw std::runtime_error(driver.error());
    driver_ = new testing::WebDriver(std::move(*driver));
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of setup: the driver goes while its display still exists,
    // and the home is removed last because the program keeps its data in it.
    delete driver_;
    DisplaySuite::TearDownTestSuite();
    delete home_;
  }

  static fs::path desktop() { return home_->path() / "Escritorio"; }

  static testing::WebDriverSession open_program() {
    auto session = testing::WebDriverSession::open(*driver_, VELMARIND_AUTOMATION_PROGRAM);
    if (!session) throw std::runtime_error(session.error());
    // A session counts as open only once the page has put something under its root element and its
    // fonts have settled. Without this wait, clicks and screenshots could come before the page is
    // drawn.
    auto drawn = session->run(R"js(
      while (!document.getElementById("root") || document.getElementById("root").childElementCount === 0)
        await new Promise((r) => setTimeout(r, 20));
      await document.fonts.ready;
      return true;)js");
    // This helper returns a value, so it cannot use the ASSERT macros, which return nothing; an
    // exception ends the test instead.
    if (!drawn) throw std::runtime_error(drawn.error());
    return std::move(*session);
  }

  // Picks one file through the page's "Elegir archivos" button and the
  // real open dialog, typed into as a person would, then waits for the
  // ready view.
  static void pick_with_dialog(const testing::WebDriverSession& program, const fs::path& file) {
    // The program's main window matches the same search as its dialog, so the dialog is recognised
    // as the window that was not there before the click.
    const auto before = program_windows();
    ASSERT_TRUE(program.click("//button[contains(., 'Elegir archivos')]"));
    std::string dialog;
    // Up to 300 tries with 50 ms between them, so at least 15 seconds before the check below
    // reports that no dialog came.
    for (int i = 0; i < 300 && dialog.empty(); ++i) {
      for (const auto& window : program_windows()) {
        if (std::ranges::find(before, window) == before.end()) dialog = window;
      }
      if (dialog.empty()) g_usleep(50000);
    }
    ASSERT_FALSE(dialog.empty()) << "no dialog window appeared";
    // The dialog draws its widgets after it is mapped; typing waits a little for them.
    // xdotool's "type" takes every word after it as text: the Return goes separately.
    ASSERT_TRUE(xdotool({"sleep", "1", "windowfocus", "--sync", dialog, "key", "ctrl+l", "sleep", "0.3", "type",
                         file.string()}));
    // No window is named here: the key goes to whatever has the focus, which the step above gave
    // to the dialog.
    ASSERT_TRUE(xdotool({"sleep", "0.3", "key", "Return"}));
    // "Guardar en" in the page's text is taken as the sign of the ready view, and save_line()
    // looks for the same words.
    const auto ready = program.run(R"js(
      while (!document.body.innerText.includes("Guardar en")) await new Promise((r) => setTimeout(r, 20));
      return true;)js");
    ASSERT_TRUE(ready) << ready.error();
  }

  static std::optional<std::string> xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<gchar*> argv;
    // The pointers lead into the strings of args, so the program name is inserted before this loop
    // and the vector must not change afterwards. No shell is involved, so a path with spaces, such
    // as "foto de prueba.png", stays one argument.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    // Succeeds only if the tool could be started and also ended with status 0; both kinds of
    // failure give an empty optional. Only its standard output is collected.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                      nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
      // The output may still be null here if the tool never started, which g_free accepts.
      g_free(out);
      return std::nullopt;
    }
    std::string text = out;
    g_free(out);
    return text;
  }

  static std::vector<std::string> program_windows() {
    std::vector<std::string> windows;
    // A search that fails counts as no windows, so callers can simply ask again. Otherwise the
    // output is a list of window ids separated by white space.
    std::istringstream ids(xdotool({"search", "--onlyvisible", "--class", "velmarind"}).value_or(""));
    for (std::string id; ids >> id;) windows.push_back(id);
    return windows;
  }

  static std::string save_line(const testing::WebDriverSession& program) {
    // A script that fails gives the text "no answer", which then shows up in the caller's
    // comparison. A page without such a line gives JSON null, and get<std::string>() throws on
    // that.
    return program.run(R"js(
      return document.body.innerText.split("\n").find((line) => line.startsWith("Guardar en")) ?? null;)js")
        .value_or(json("no answer"))
        .get<std::string>();
  }

  static testing::TempDir* home_;
  static testing::WebDriver* driver_;
};

testing::TempDir* ShellProgram::home_ = nullptr;
testing::WebDriver* ShellProgram::driver_ = nullptr;

TEST_F(ShellProgram, OpensTheBuiltInPageAtItsSizeAndAnswersTheCommandTable) {
  auto program = open_program();
  EXPECT_EQ(program.get("url").value(), "velmarind://app/index.html");
  EXPECT_EQ(program.get("title").value(), "Velmarind");
  const auto rect = program.get("window/rect").value();
  EXPECT_EQ(rect["width"], 880);
  EXPECT_EQ(rect["height"], 640);

  const auto info = program.run("return await window.__VELMARIND__.invoke('get_system_info', {});");
  ASSERT_TRUE(info) << info.error();
  // The expected path starts at "Escritorio", the folder that the suite wrote into user-dirs.dirs,
  // so this also shows that the program reads its Desktop folder from there.
  EXPECT_EQ((*info)["defaultOutputDir"], (desktop() / "Archivos Convertidos").string());
  EXPECT_GE((*info)["defaultThreads"].get<int>(), 1);

  EXPECT_EQ(program.run("return await window.__VELMARIND__.invoke('open_output_directory', {});").error(),
            "Todavía no hay una carpeta de destino para abrir");
  // The refusal comes back to the script as an error that names the operation. The check of the
  // address at the end shows that the window was not closed all the same.
  EXPECT_EQ(program.run("return await window.__VELMARIND__.invoke('window:close', {});").error(),
            "La página no tiene permiso para window:close.");
  EXPECT_EQ(program.run("return await window.__VELMARIND__.invoke('opener:open-path', { path: '/' });").error(),
            "La página no tiene permiso para opener:open-path.");
  EXPECT_EQ(program.get("url").value(), "velmarind://app/index.html") << "still open on its page";
}

TEST_F(ShellProgram, TheDropViewAsItLooks) {
  auto program = open_program();
  const auto heading = program.run("return document.querySelector('h1, h2')?.textContent ?? null;");
  ASSERT_TRUE(heading) << heading.error();
  EXPECT_EQ(*heading, "Soltá tus archivos o carpetas");
  const auto png = program.screenshot_png();
  ASSERT_TRUE(png) << png.error();
  // Guards the index below. A PNG file starts with the byte 89 followed by "PNG", so the letter P
  // is at index 1.
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ((*png)[1], 'P');
  // The picture stays in the working directory under a fixed name, and each run overwrites it. Its
  // contents are not compared with anything.
  std::ofstream(fs::current_path() / "shell_drop_view.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// This machine has no Japanese font of its own, so a gloss that is not drawn
// with the program's font comes out as the same missing-glyph box as a
// character that no font here holds.
TEST_F(ShellProgram, TheGlossesDrawWithRealGlyphs) {
  auto program = open_program();
  // The font is loaded for exactly these characters before anything is drawn, because a canvas
  // does not wait for a font and would draw with a fallback. Each distinct character is then drawn
  // alone and its image compared with that of the reference character; an equal image means a
  // missing glyph.
  const auto drawn = program.run(R"js(
    const glosses = [...document.querySelectorAll(".jp")];
    const style = getComputedStyle(glosses[0]);
    const font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    await document.fonts.load(font, glosses.map((gloss) => gloss.textContent).join(""));
    const draw = (text) => {
      const canvas = document.createElement("canvas");
      canvas.width = 40;
      canvas.height = 40;
      const pen = canvas.getContext("2d");
      pen.font = font;
      pen.fillText(text, 4, 28);
      return canvas.toDataURL();
    };
    const missing = draw("\u9B31");
    const characters = [...new Set(glosses.flatMap((gloss) => [...gloss.textContent]))];
    return {
      count: characters.length,
      boxes: characters.filter((character) => draw(character) === missing),
      loaded: document.fonts.check(`700 13px "Zen Kaku Gothic New"`, characters.join("")),
    };)js");
  ASSERT_TRUE(drawn) << drawn.error();
  // Without a minimum count, a page with too few glosses could pass the next check with an empty
  // list of boxes.
  EXPECT_GE((*drawn)["count"].get<int>(), 4) << "header, status line and footer glosses";
  EXPECT_EQ((*drawn)["boxes"], json::array());
  EXPECT_EQ((*drawn)["loaded"], true);
}

TEST_F(ShellProgram, PickedFilesShowTheDefaultOutputFolder) {
  testing::TempDir files;
  // The content is no real picture: the ready view is expected to appear for it all the same.
  const auto photo = files.write("foto de prueba.png", "not really a picture");
  auto program = open_program();
  pick_with_dialog(program, photo);
  EXPECT_EQ(save_line(program), "Guardar en " + (desktop() / "Archivos Convertidos").string());
}

// WebKit leaves an option that its own arrow handling focused without a
// ring: the keyboard must see the chosen option ringed after every step.
TEST_F(ShellProgram, TheArrowsMoveTheQualityWithItsFocusRing) {
  testing::TempDir files;
  const auto photo = files.write("foto.png", "x");
  auto program = open_program();
  pick_with_dialog(program, photo);
  // Gives an array only while a quality option has the focus. Otherwise it gives the name or tag
  // of the focused element, and the loop below uses that difference to tell whether it has
  // arrived.
  const char* focused = R"js(
    const option = document.activeElement;
    const segment = option.closest("label");
    return option.name === "preset-image"
      ? [option.value, option.checked, option.matches(":focus-visible"), getComputedStyle(segment).outlineStyle]
      : option.name ?? option.tagName;)js";
  json reached;
  // Presses Tab up to eight times, so elements may be added before the quality choice without
  // breaking the test, as long as it stays within that reach.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(program.keys("\uE004"));
    reached = program.run(focused).value_or(json());
    if (reached.is_array()) break;
  }
  ASSERT_TRUE(reached.is_array()) << "Tab reached the quality choice";
  // The stored order is lossless, balanced, compact. Tab lands on the checked option, and each
  // right arrow moves the focus and the choice together by one.
  EXPECT_EQ(reached, json({"lossless", true, true, "solid"}));
  ASSERT_TRUE(program.keys("\uE014"));
  EXPECT_EQ(program.run(focused).value_or(json()), json({"balanced", true, true, "solid"}));
  ASSERT_TRUE(program.keys("\uE014"));
  EXPECT_EQ(program.run(focused).value_or(json()), json({"compact", true, true, "solid"}));

  // After a click WebKit gives no :focus-visible to the option the arrow
  // focuses; the ring must still be drawn.
  const char* ring = R"js(
    const option = document.activeElement;
    return [option.value, option.checked, getComputedStyle(option.closest("label")).outlineStyle];)js";
  // The choice was "compact" before this click, so "balanced" in the answer proves that the click
  // took effect.
  ASSERT_TRUE(program.click("//label[contains(., 'Balanceada')]"));
  EXPECT_EQ(program.run(ring).value_or(json()), json({"balanced", true, "none"})) << "no ring for the mouse";
  ASSERT_TRUE(program.keys("\uE014"));
  EXPECT_EQ(program.run(ring).value_or(json()), json({"compact", true, "solid"}));
}

TEST_F(ShellProgram, StoredOutputFolderWinsAfterARestart) {
  testing::TempDir files;
  const auto photo = files.write("foto.png", "x");
  {
    // The inner block ends this session before the second one opens, so the value has to come from
    // the stored web data and not from a program still running.
    auto first = open_program();
    ASSERT_TRUE(first.run("localStorage.setItem('velmarind.outputDir', '/srv/elegida'); return 1;"));
  }
  // The value remains in the shared home after this test too. A test that expects the default
  // folder, as PickedFilesShowTheDefaultOutputFolder does, has to run before this one.
  auto second = open_program();
  EXPECT_EQ(second.run("return localStorage.getItem('velmarind.outputDir');").value(), "/srv/elegida");
  pick_with_dialog(second, photo);
  EXPECT_EQ(save_line(second), "Guardar en /srv/elegida");
}

// Stands outside the fixture because it needs neither a display nor a driver: it starts the
// program directly and waits for it to end.
TEST(ShellProgramStart, WithoutADisplayEndsWith101BeforeAnyWindow) {
  // A copy of the environment, so the test's own variables stay as they are. Both display
  // variables are removed, since GTK could otherwise still connect through the other one. Each
  // call may return a new array, hence the reassignment.
  gchar** environment = g_get_environ();
  environment = g_environ_unsetenv(environment, "DISPLAY");
  environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
  gchar* program = g_strdup(VELMARIND_PROGRAM);
  gchar* argv[] = {program, nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  // The search path is not used, so the program has to be given by its path. Only its error output
  // is kept.
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, environment, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &errors,
                           &status, nullptr));
  // The exit code on the next line has a meaning only if the program ended by itself and not by a
  // signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  // Only the start of the message is compared; the quotation is left open because the text after
  // it may vary.
  EXPECT_NE(std::string(errors).find("error al iniciar la aplicación: \"no se pudo abrir la pantalla"),
            std::string::npos)
      << errors;
  g_free(errors);
  g_free(program);
  g_strfreev(environment);
}

}  // namespace
}  // namespace velmarind::shell
