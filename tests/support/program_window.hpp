#pragma once
// The whole program in its window, for the end-to-end tests: a private
// desktop per test (home, Desktop folder, no file manager or any other
// program registered), WebKitWebDriver started in it, the program's test
// build opened through it, and what a person does: drag files from another
// window, click, choose, wait for what the page shows, take screenshots.
// Fatal set-up failures throw std::runtime_error, which fails the test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace velmarind::testing {

// A window of another process that offers files as text/uri-list, as a
// file manager does (the program velmarind-drag-source).
class DragSource {
 public:
  // Starts the program at (x, y) and waits until its window can be dragged from.
  DragSource(const std::string& program, int x, int y, const std::vector<std::filesystem::path>& paths);
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;
  ~DragSource();  // ends it when it is still running

  // True once it has ended by itself (the drag is over), within `limit`.
  bool wait_for_end(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// Runs xdotool with these words (on the current DISPLAY) to its end.
bool xdotool(const std::string& words);

class ProgramWindow {
 public:
  // A fresh private desktop below a new temporary home, and the program
  // opened on it with its page drawn.
  // `data_home`, when given, is the program's XDG_DATA_HOME exactly as given
  // (a relative one, a name that is not UTF-8).
  ProgramWindow(const std::string& automation_program, const std::string& drag_source_program,
                const std::optional<std::string>& data_home = {});
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;
  ~ProgramWindow();

  const TempDir& home() const { return home_; }
  // Where the page saves unless told otherwise: Desktop/Archivos Convertidos.
  std::filesystem::path default_output_dir() const;

  // Runs `body` as an async function in the page; throws on a page error.
  nlohmann::json page(std::string_view body) const;
  // Polls the expression `condition` (evaluated in the page) until it gives
  // something truthy, and gives that; throws after `limit` with `what`.
  nlohmann::json wait_for(std::string_view condition, std::string_view what,
                          std::chrono::seconds limit = std::chrono::seconds(90)) const;
  // The h1 of the view shown now.
  std::string heading() const;

  // Clicks the first element the XPath expression finds; throws when none.
  void click(std::string_view xpath) const;

  // Saves a screenshot of the page as e2e-screenshots/<name>.png under the
  // working folder (the build folder under ctest); gives its path.
  std::filesystem::path screenshot(std::string_view name) const;

  // Drags `paths` from another window onto the page with the real pointer
  // and drops them there. `while_hovering`, when set, runs while the files
  // hover over the page, before the button is released.
  void drop(const std::vector<std::filesystem::path>& paths,
            const std::function<void()>& while_hovering = nullptr) const;

  // Clicks the button that opens the native file chooser, types `path`
  // into it as a person would and accepts it.
  void choose_in_dialog(std::string_view button_xpath, const std::filesystem::path& path) const;

  // Ends the program (closes the session).
  void close();

 private:
  TempDir home_;
  std::string drag_source_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<WebDriverSession> session_;
};

}  // namespace velmarind::testing
