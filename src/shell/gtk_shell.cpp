/*
 * Builds the window, the web view and the bridge around one heap-held State, then runs GTK's main
 * loop until the window goes. The builder gathers options, dialogs and the command handler;
 * build_window copies them into the State and connects signal handlers to it by raw pointer.
 * Moving the unique_ptr into GtkShell leaves the State where it is, so those pointers stay good.
 * Closing the window ends in window_closed, which clears the window and view pointers and stops
 * the loop.
 */
#include "shell/gtk_shell.hpp"

#include <string>
#include <utility>

#include <fmt/core.h>

#include "shell/automation.hpp"
#include "shell/data_folders.hpp"
#include "shell/gl_renderer.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/opener.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_life.hpp"
#include "shell/page_scheme.hpp"
#include "shell/quit_signals.hpp"
#include "shell/request_filter.hpp"
#include "shell/shell_state.hpp"
#include "shell/window_geometry.hpp"

namespace velmarind::shell {

using State = GtkShell::State;

namespace {

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return fmt::format("DISPLAY={} WAYLAND_DISPLAY={}", display != nullptr ? display : "(sin valor)",
                     wayland != nullptr ? wayland : "(sin valor)");
}

// Needs state.context, options and answers already filled in. The caller gets a reference of its
// own, which the destructor of GtkShell drops.
WebKitWebContext* make_web_context(State& state) {
  WebKitWebsiteDataManager* data_manager =
      make_data_manager(state.context.identity.identifier, state.window_config.private_mode);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  serve_page_scheme(context, state.context, state.answers);
  if (state.options.allow_automation) {
    allow_automation(context, state);
  }
  return context;
}

WebKitWebView* make_web_view(State& state) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  receive_page_calls(content, state);
  const std::string script(BRIDGE_SCRIPT);
  // Injected at document start, so that the bridge is there before the page's own scripts run, and
  // in the top frame only, so that an embedded frame gets none.
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, state.window_config.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Composited through a GL that is drawn in software, the page's first frame
  // comes a third later than painted on the CPU, and nothing is gained after.
  if (gl_renders_in_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // The context, the content manager and the automation flag can only be given at construction,
  // hence g_object_new. The view takes its own references to them, and is itself floating until
  // gtk_container_add takes it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", state.options.allow_automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  keep_to_page_origin(view, state.origin);
  watch_page_life(view, state);
  if (state.options.allow_automation) {
    close_window_on_view_close(view, state);
  }
  return view;
}

}  // namespace

// Runs from the window's destroy signal, whether the person closed it or the destructor of
// GtkShell destroys it. running is checked because gtk_main_quit is only valid inside gtk_main.
void State::window_closed() {
  page->close();
  window = nullptr;
  view = nullptr;
  if (running) {
    running = false;
    gtk_main_quit();
  }
}

GtkShell::GtkShell(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters. alive goes false first, so that a call still being read on a thread leaves
// the State alone when it comes back. running is cleared before the destroy, so that window_closed
// does not call gtk_main_quit after the loop has ended.
GtkShell::~GtkShell() {
  *state_->alive = false;
  if (state_->window != nullptr) {
    state_->running = false;
    gtk_widget_destroy(state_->window);
  }
  if (state_->web_context != nullptr) {
    g_object_unref(state_->web_context);
  }
}

void GtkShell::present() {
  if (state_->window != nullptr && state_->window_config.visible) {
    gtk_widget_show_all(state_->window);
    gtk_window_present(GTK_WINDOW(state_->window));
  }
}

int GtkShell::run_event_loop() {
  present();
  // With the window already closed, gtk_main would wait with no window left to end it.
  if (state_->window == nullptr) {
    return 0;
  }
  state_->running = true;
  const QuitOnSignals quit_on_signals;
  gtk_main();
  return 0;
}

GtkWindow* GtkShell::window() const { return state_->window != nullptr ? GTK_WINDOW(state_->window) : nullptr; }

WebKitWebView* GtkShell::web_view() const { return state_->view; }

GtkShellBuilder::GtkShellBuilder(ShellOptions options) : options_(options) {}

void GtkShellBuilder::install_dialog_service(std::shared_ptr<app::RememberedFolder> last_folder) {
  dialogs_ = std::move(last_folder);
}

std::shared_ptr<commands::Opener> GtkShellBuilder::install_opener_service() {
  return std::make_shared<GioOpener>();
}

void GtkShellBuilder::register_command_handler(app::CommandHandler handler) { handler_ = std::move(handler); }

std::expected<std::unique_ptr<app::Shell>, std::string> GtkShellBuilder::build(config::ApplicationContext context) {
  auto shell = build_window(std::move(context));
  if (!shell) {
    return std::unexpected(shell.error());
  }
  return std::unique_ptr<app::Shell>(std::move(*shell));
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShellBuilder::build_window(
    config::ApplicationContext context) {
  // Exactly one window: with none, front() below would have no element, and a second one would be
  // dropped silently.
  if (context.windows.size() != 1 || context.assets == nullptr) {
    return std::unexpected(std::string("la configuración debe declarar una ventana y la tabla de la página"));
  }
  if (g_get_prgname() == nullptr) {
    g_set_prgname("velmarind");
  }
  g_set_application_name(std::string(context.identity.product_name).c_str());
  // Unlike gtk_init, this returns false instead of ending the process when no display opens, so
  // the caller gets an error text with the display variables.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(fmt::format("no se pudo abrir la pantalla ({})", display_name()));
  }

  auto state = std::make_unique<State>();
  // Copied out before the next line moves the context away.
  state->window_config = context.windows.front();
  state->context = std::move(context);
  state->options = options_;
  state->dialogs = dialogs_;
  state->handler = handler_;
  state->origin = state->context.build.use_dev_server ? std::string(state->context.build.dev_server_url)
                                                      : std::string(PAGE_ORIGIN);

  // Made before the web context, which is handed the same PageAnswers to serve from. With the dev
  // server it stays null, and PageReply then sends every answer whole.
  if (!state->context.build.use_dev_server) state->answers = std::make_shared<PageAnswers>();
  state->web_context = make_web_context(*state);
  state->view = make_web_view(*state);
  // The queue needs the view, and the channels need the queue.
  state->page = std::make_shared<ScriptQueue>(state->view);
  state->channels = std::make_shared<ChannelRegistry>(state->page);

  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_config(GTK_WINDOW(state->window), state->window_config, state->context.default_window_icon);
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  g_signal_connect(state->window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<State*>(data)->window_closed(); }),
                   state.get());
  if (state->window_config.file_drop) {
    attach_file_drops(GTK_WIDGET(state->view),
                      [raw = state.get()](const DropEvent& event) { raw->deliver_drop(event); });
  }
  if (!state->context.build.use_dev_server) {
    auto filtered = install_request_filter(state->context.identity.identifier, webkit_web_view_get_user_content_manager(state->view));
    if (!filtered) {
      return std::unexpected(fmt::format("no se pudo preparar el filtro de pedidos de la página: {}", filtered.error()));
    }
  }
  state->start_address = state->origin + "/" + std::string(state->window_config.page);
  webkit_web_view_load_uri(state->view, state->start_address.c_str());
  return std::make_unique<GtkShell>(std::move(state));
}

}  // namespace velmarind::shell
