#include "shell/gtk_shell.hpp"

#include <csignal>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <utility>
#include <vector>

#include <glib-unix.h>

#include <fmt/core.h>

#include "shell/asset_server.hpp"
#include "shell/bridge.hpp"
#include "shell/dialogs.hpp"
#include "shell/drops.hpp"
#include "shell/opener.hpp"
#include "shell/permissions.hpp"

namespace velmarind::shell {

namespace {


// Runs `work` on the main loop; right away when already there.
template <typename Work>
void on_main_loop(Work work) {
  auto* job = new Work(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Work*>(data); });
}

// The page as the channels and event listeners reach it: scripts queued from
// any thread, run in the web view on the main loop while it is open.
class MainLoopPage : public PageSink, public std::enable_shared_from_this<MainLoopPage> {
 public:
  explicit MainLoopPage(WebKitWebView* view) : view_(view) {}

  bool post_script(std::string script) override { return queue(Queued{std::move(script), 0, 0, false}); }

  bool post_message(std::uint64_t channel, std::uint64_t index, std::string json) override {
    return queue(Queued{std::move(json), channel, index, true});
  }

  // Main thread only.
  void run(const std::string& script) {
    if (view_ != nullptr) {
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  // Everything queued, in order, as few scripts as possible: a run's
  // messages of one channel go to the page as one list. A turn takes a
  // bounded share, so the page gets to run other scripts in between.
  void run_queued() {
    // One share at a time: the next goes once the page has run this one,
    // so the page's own work gets its turn in between.
    if (in_flight_ || view_ == nullptr) {
      return;
    }
    std::vector<Queued> taken;
    {
      std::lock_guard hold(queue_lock_);
      const std::size_t count = std::min(queued_.size(), SCRIPTS_PER_TURN);
      taken.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.begin() + count));
      queued_.erase(queued_.begin(), queued_.begin() + count);
    }
    if (taken.empty()) {
      return;
    }
    std::string script;
    for (std::size_t i = 0; i < taken.size();) {
      if (!taken[i].message) {
        script.append(taken[i].text).push_back('\n');
        ++i;
        continue;
      }
      std::vector<std::string_view> values{taken[i].text};
      std::size_t next = i + 1;
      while (next < taken.size() && taken[next].message && taken[next].channel == taken[i].channel &&
             taken[next].index == taken[i].index + values.size()) {
        values.push_back(taken[next++].text);
      }
      script.append(channel_messages_script(taken[i].channel, taken[i].index, values)).push_back('\n');
      i = next;
    }
    in_flight_ = true;
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<std::shared_ptr<MainLoopPage>> page(static_cast<std::shared_ptr<MainLoopPage>*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value != nullptr) g_object_unref(value);
          (*page)->in_flight_ = false;
          (*page)->run_queued();
        },
        new std::shared_ptr<MainLoopPage>(shared_from_this()));
  }

  void close() {
    open_.store(false);
    view_ = nullptr;
  }

 private:
  std::atomic<bool> open_{true};
  WebKitWebView* view_;     // touched on the main thread only
  bool in_flight_ = false;  // a share is running in the page; main thread only
  struct Queued {
    std::string text;  // a script, or a message's JSON
    std::uint64_t channel;
    std::uint64_t index;
    bool message;
  };

  bool queue(Queued item) {
    if (!open_.load()) {
      return false;
    }
    bool first = false;
    {
      std::lock_guard hold(queue_lock_);
      first = queued_.empty();
      queued_.push_back(std::move(item));
    }
    // One turn of the main loop runs what was queued since the last one: a
    // run's thousands of messages reach the page in a few evaluations
    // instead of one main-loop turn and one round trip each.
    if (first) {
      on_main_loop([page = shared_from_this()] { page->run_queued(); });
    }
    return true;
  }

  static constexpr std::size_t SCRIPTS_PER_TURN = 1000;
  std::mutex queue_lock_;
  std::deque<Queued> queued_;  // in the order of the posts
};

// The page's promise for one call. Answered once, from any thread; the
// answer travels to the main loop, where WebKit's reply object lives. A call
// whose every handle is dropped unanswered still gets an answer.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : target_(std::make_unique<Target>(webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(context)))) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() { answer(std::unexpected(std::string("El comando terminó sin responder."))); }

  void answer(const app::Reply& reply) {
    std::unique_ptr<Target> target;
    {
      std::lock_guard hold(lock_);
      target = std::move(target_);
    }
    if (!target) {
      return;
    }
    on_main_loop([target = std::shared_ptr<Target>(std::move(target)), text = reply_envelope(reply)] {
      JSCValue* value = jsc_value_new_string(target->context, text.c_str());
      webkit_script_message_reply_return_value(target->reply, value);
      g_object_unref(value);
    });
  }

 private:
  struct Target {
    Target(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    ~Target() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::mutex lock_;
  std::unique_ptr<Target> target_;
};

// Calls of the page up to this size are read right where they arrive.
constexpr std::size_t PARSE_ON_MAIN_LOOP_BELOW = 64 * 1024;

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return fmt::format("DISPLAY={} WAYLAND_DISPLAY={}", display != nullptr ? display : "(sin valor)",
                     wayland != nullptr ? wayland : "(sin valor)");
}

std::string request_path(std::string_view uri, std::string_view& host) {
  const auto prefix = fmt::format("{}://", PAGE_SCHEME);
  if (!uri.starts_with(prefix)) {
    host = {};
    return {};
  }
  uri.remove_prefix(prefix.size());
  const auto slash = uri.find('/');
  host = uri.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

}  // namespace

struct GtkShell::State {
  config::ApplicationContext context;
  config::WindowConfig window_config;
  ShellOptions options;
  std::shared_ptr<app::RememberedFolder> dialogs;
  app::CommandHandler handler;
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::shared_ptr<MainLoopPage> page;
  std::shared_ptr<ChannelRegistry> channels;
  std::set<std::uint64_t> drop_listeners;
  std::uint64_t next_listener = 1;
  bool running = false;
  // False once the shell is gone; read and written on the main thread only.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  bool shows_builtin_page() const {
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && is_page_address(uri);
  }

  bool is_page_address(std::string_view uri) const {
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
  }

  void call_command(PageMessage message, const std::shared_ptr<PageReply>& reply) {
    const std::string name = message.call;
    app::CommandCall call{
        .name = std::move(message.call),
        .arguments = std::move(message.arguments),
        .reply = [reply](app::Reply answer) { reply->answer(answer); },
        .resolve_channel = [channels = channels, referenced = std::move(message.channels)](std::uint64_t id) {
          return channels->resolve(id, referenced);
        },
    };
    bool handled = false;
    try {
      handled = handler && handler(std::move(call));
    } catch (const std::exception& fault) {
      reply->answer(std::unexpected(fmt::format("El comando {} falló: {}", name, fault.what())));
      return;
    } catch (...) {
      reply->answer(std::unexpected(fmt::format("El comando {} falló.", name)));
      return;
    }
    if (!handled) {
      reply->answer(std::unexpected(fmt::format("El comando {} no existe.", name)));
    }
  }

  void call_service(const PageMessage& message, const std::shared_ptr<PageReply>& reply) {
    const PageOrigin page_origin{.window_label = window_config.label, .builtin_page = true};
    if (!is_permitted(context.page_permissions, page_origin, message.call)) {
      reply->answer(std::unexpected(fmt::format("La página no tiene permiso para {}.", message.call)));
      return;
    }
    using Kind = platform::JsonValue::Kind;
    const auto argument = [&message](std::string_view key) -> const platform::JsonValue* {
      const platform::JsonValue* found = nullptr;
      for (const auto& entry : message.arguments.members()) {
        if (entry.key == key) found = &entry.value;
      }
      return found;
    };
    if (message.call == "dialog:open" && dialogs) {
      const auto flag = [&argument](const char* key) {
        const auto* found = argument(key);
        return found != nullptr && found->kind() == Kind::Boolean && found->boolean_value();
      };
      show_open_dialog(GTK_WINDOW(window), {.multiple = flag("multiple"), .directory = flag("directory")}, *dialogs,
                       [reply](app::Reply answer) { reply->answer(answer); });
    } else if (message.call == "event:listen") {
      const auto* event = argument("event");
      if (event == nullptr || event->kind() != Kind::String || event->text() != "drag-drop") {
        reply->answer(std::unexpected(
            fmt::format("El evento {} no existe.", event == nullptr ? std::string("(sin nombre)") : platform::write_json(*event))));
        return;
      }
      const auto id = next_listener++;
      drop_listeners.insert(id);
      reply->answer(std::to_string(id));
    } else if (message.call == "event:unlisten") {
      const auto* id = argument("id");
      if (id != nullptr && id->kind() == Kind::Unsigned) {
        drop_listeners.erase(id->unsigned_value());
      }
      reply->answer("null");
    } else {
      reply->answer(std::unexpected(fmt::format("La operación {} no está disponible.", message.call)));
    }
  }

  void handle_message(std::expected<PageMessage, std::string> message, const std::shared_ptr<PageReply>& reply) {
    if (!message) {
      reply->answer(std::unexpected(message.error()));
    } else if (names_shell_service(message->call)) {
      call_service(*message, reply);
    } else {
      call_command(std::move(*message), reply);
    }
  }

  void deliver_drop(const DropEvent& event) {
    if (drop_listeners.empty()) {
      return;
    }
    auto payload = drop_event_json(event);
    if (!payload) {
      g_printerr("%s\n", payload.error().c_str());
      if (event.kind != DropKind::Drop) {
        return;
      }
      // The drag is over all the same: without a leave the page would go on
      // showing files hovering over it.
      payload = drop_event_json(DropEvent{.kind = DropKind::Leave, .paths = {}, .position = std::nullopt});
    }
    for (const auto id : drop_listeners) {
      page->post_script(event_script(id, *payload));
    }
  }

  void window_closed() {
    page->close();
    window = nullptr;
    view = nullptr;
    if (running) {
      running = false;
      gtk_main_quit();
    }
  }
};

namespace {

using State = GtkShell::State;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& state = *static_cast<State*>(data);
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  if (!state.shows_builtin_page()) {
    page_reply->answer(std::unexpected(std::string("Solo la página incorporada puede llamar al programa.")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    page_reply->answer(std::unexpected(std::string("La llamada de la página no es texto JSON.")));
    return TRUE;
  }
  // Taken as bytes, not copied again: a long list of jobs is megabytes.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* start = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string_view text(start != nullptr ? start : "", size);
  if (size < PARSE_ON_MAIN_LOOP_BELOW) {
    state.handle_message(parse_page_message(text), page_reply);
    g_bytes_unref(bytes);
    return TRUE;
  }
  // A long list of jobs takes a while to read: the window keeps drawing
  // meanwhile, and the call is handed back to the main loop once read.
  auto read = [bytes, text, page_reply, target = &state, alive = state.alive]() mutable {
    auto message = parse_page_message(text);
    g_bytes_unref(bytes);
    on_main_loop([message = std::move(message), page_reply, target, alive]() mutable {
      if (*alive) target->handle_message(std::move(message), page_reply);
    });
  };
  try {
    // A copy goes to the thread, so that the call is still whole should it not start.
    std::thread(read).detach();
  } catch (const std::exception&) {
    read();
  }
  return TRUE;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& state = *static_cast<const State*>(data);
  std::string_view host;
  const std::string path = request_path(webkit_uri_scheme_request_get_uri(request), host);
  const std::string_view page_host = PAGE_ORIGIN.substr(PAGE_SCHEME.size() + 3);
  auto served = host == page_host
                    ? serve_asset(*state.context.assets, path)
                    : std::unexpected(AssetError{AssetFailure::NotFound, fmt::format("no host {}", host)});
  if (!served) {
    GError* error = g_error_new_literal(
        G_IO_ERROR, served.error().failure == AssetFailure::NotFound ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_FAILED,
        served.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(served->bytes.size());
  auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
                                            bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string content_type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  if (const auto& policy = state.context.security.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(*policy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& state = *static_cast<const State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page never leaves the built-in origin: a dropped file, a link or a
  // script cannot turn the window into a browser.
  if (uri != nullptr && state.is_page_address(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document knows none of the old one's listeners.
    static_cast<State*>(data)->drop_listeners.clear();
  }
}

WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& state = *static_cast<const State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(state.context.identity.product_name).c_str());
  const auto& version = state.context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), data);
}

WebKitWebContext* make_web_context(State& state) {
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (state.window_config.private_mode) {
    data_manager = webkit_website_data_manager_new_ephemeral();
  } else {
    // Kept between runs, so the page's local storage survives a restart.
    const std::string identifier(state.context.identity.identifier);
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
    data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                            data_dir, "base-cache-directory", cache_dir, nullptr));
    g_free(data_dir);
    g_free(cache_dir);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (state.options.allow_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }
  return context;
}

WebKitWebView* make_web_view(State& state) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler_name(MESSAGE_HANDLER_NAME);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_message), &state);
  const std::string script(BRIDGE_SCRIPT);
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

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", state.options.allow_automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
  if (state.options.allow_automation) {
    // WebDriver ends its session by closing the browsing context.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto& owner = *static_cast<State*>(data);
                       if (owner.window != nullptr) gtk_widget_destroy(owner.window);
                     }),
                     &state);
  }
  return view;
}

// The second wall behind the page's policy: the web view itself refuses
// every request outside the page's own address (and the data: pictures of
// its style sheet), whatever the page's document says.
std::string request_rules(std::string_view origin) {
  return fmt::format(R"([{{"trigger":{{"url-filter":".*"}},"action":{{"type":"block"}}}},)"
                     R"({{"trigger":{{"url-filter":"^{}/"}},"action":{{"type":"ignore-previous-rules"}}}},)"
                     R"({{"trigger":{{"url-filter":"^data:"}},"action":{{"type":"ignore-previous-rules"}}}}])",
                     origin);
}

// Compiled once per start, before the page loads, so that no request of the
// page comes before it.
std::expected<void, std::string> install_request_filter(const State& state, WebKitUserContentManager* content) {
  const std::string identifier(state.context.identity.identifier);
  gchar* folder = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "request-filter", nullptr);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  g_free(folder);
  const std::string rules = request_rules(PAGE_ORIGIN);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  struct Saved {
    bool done = false;
    WebKitUserContentFilter* filter = nullptr;
    GError* error = nullptr;
  } saved;
  webkit_user_content_filter_store_save(
      store, "page-requests", source, nullptr,
      [](GObject* from, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Saved*>(data);
        out.filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result,
                                                                  &out.error);
        out.done = true;
      },
      &saved);
  while (!saved.done) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_bytes_unref(source);
  g_object_unref(store);
  if (saved.filter == nullptr) {
    std::string message = saved.error != nullptr ? saved.error->message : "sin detalle";
    g_clear_error(&saved.error);
    return std::unexpected(std::move(message));
  }
  webkit_user_content_manager_add_filter(content, saved.filter);
  webkit_user_content_filter_unref(saved.filter);
  return {};
}

void apply_window_config(GtkWindow* window, const config::WindowConfig& config,
                         const std::optional<config::RgbaImage>& icon) {
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.inner_size.width, config.inner_size.height);
  GdkGeometry geometry{};
  int hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = config.min_size.width;
  geometry.min_height = config.min_size.height;
  if (config.max_size) {
    geometry.max_width = config.max_size->width;
    geometry.max_height = config.max_size->height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (config.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focused);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  if (config.on_all_workspaces) gtk_window_stick(window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (icon && icon->width > 0 && icon->height > 0) {
    GBytes* pixels = g_bytes_new(icon->pixels.data(), icon->pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
}

}  // namespace

GtkShell::GtkShell(std::unique_ptr<State> state) : state_(std::move(state)) {}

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
  if (state_->window == nullptr) {
    return 0;
  }
  state_->running = true;
  // Asked to end by the system (a plain kill, a logout): the same way out
  // as closing the window, so a run in progress is ended and cleaned up.
  std::vector<guint> watches;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    watches.push_back(g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr));
  }
  gtk_main();
  for (const guint watch : watches) g_source_remove(watch);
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
  if (context.windows.size() != 1 || context.assets == nullptr) {
    return std::unexpected(std::string("la configuración debe declarar una ventana y la tabla de la página"));
  }
  if (g_get_prgname() == nullptr) {
    g_set_prgname("velmarind");
  }
  g_set_application_name(std::string(context.identity.product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(fmt::format("no se pudo abrir la pantalla ({})", display_name()));
  }

  auto state = std::make_unique<State>();
  state->window_config = context.windows.front();
  state->context = std::move(context);
  state->options = options_;
  state->dialogs = dialogs_;
  state->handler = handler_;
  state->origin = state->context.build.use_dev_server ? std::string(state->context.build.dev_server_url)
                                                      : std::string(PAGE_ORIGIN);

  state->web_context = make_web_context(*state);
  state->view = make_web_view(*state);
  state->page = std::make_shared<MainLoopPage>(state->view);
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
    auto filtered = install_request_filter(*state, webkit_web_view_get_user_content_manager(state->view));
    if (!filtered) {
      return std::unexpected(fmt::format("no se pudo preparar el filtro de pedidos de la página: {}", filtered.error()));
    }
  }
  const std::string start = state->origin + "/" + std::string(state->window_config.page);
  webkit_web_view_load_uri(state->view, start.c_str());
  return std::make_unique<GtkShell>(std::move(state));
}

}  // namespace velmarind::shell
