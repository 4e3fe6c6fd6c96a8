#pragma once
// The application shell on GTK 3 and WebKitGTK: one window with one web
// view showing the built-in page, the bridge through which the page calls
// the command table and the shell's own services, and the main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>

#include "app/run_application.hpp"

namespace velmarind::shell {

// The scheme and host of the built-in page; its local storage belongs to
// this origin, so it must not change from run to run.
inline constexpr std::string_view PAGE_SCHEME = "velmarind";
inline constexpr std::string_view PAGE_ORIGIN = "velmarind://app";

struct ShellOptions {
  // Lets WebKitWebDriver take over the window. Only the test build of the
  // program ever sets it.
  bool allow_automation = false;
};

class GtkShell : public app::Shell {
 public:
  struct State;
  explicit GtkShell(std::unique_ptr<State> state);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Shows the window, then runs the main loop until the window is closed.
  int run_event_loop() override;
  void present();

  // Null once the window is closed.
  GtkWindow* window() const;
  WebKitWebView* web_view() const;

 private:
  std::unique_ptr<State> state_;
};

class GtkShellBuilder : public app::ShellBuilder {
 public:
  explicit GtkShellBuilder(ShellOptions options = {});

  void install_dialog_service(std::shared_ptr<app::RememberedFolder> last_folder) override;
  std::shared_ptr<commands::Opener> install_opener_service() override;
  void register_command_handler(app::CommandHandler handler) override;
  std::expected<std::unique_ptr<app::Shell>, std::string> build(config::ApplicationContext context) override;

  // The same as build(), keeping the concrete type for callers that drive the window.
  std::expected<std::unique_ptr<GtkShell>, std::string> build_window(config::ApplicationContext context);

 private:
  ShellOptions options_;
  std::shared_ptr<app::RememberedFolder> dialogs_;  // none: no dialog service
  app::CommandHandler handler_;
};

}  // namespace velmarind::shell
