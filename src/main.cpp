// Velmarind: the desktop batch converter for pictures and sounds.

#include <string_view>

#include "app/run_application.hpp"
#include "config/application_context.hpp"
#include "config/asset_table.hpp"
#include "shell/gtk_shell.hpp"

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  using namespace velmarind;
  shell::ShellOptions options;
#ifdef VELMARIND_ALLOW_AUTOMATION
  // The test build only: WebKitWebDriver starts it with --automation.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      options.allow_automation = true;
    }
  }
#endif
  shell::GtkShellBuilder builder(options);
  app::run_application(builder, [] { return config::run_context_thread(config::ASSET_TABLE, config::APP_ICON_PNG); });
}
