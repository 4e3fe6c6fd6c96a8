#pragma once
// What the window's pieces share: the configuration, the web view and its
// page, the channels and listeners of the page. Main thread only, except
// where a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "shell/bridge.hpp"
#include "shell/drops.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_answers.hpp"
#include "shell/page_reply.hpp"
#include "shell/script_queue.hpp"

namespace velmarind::shell {

// A page call between its arrival and its handling (page_calls.cpp).
struct ArrivingCall {
  std::optional<std::expected<PageMessage, std::string>> message;  // none while it is still being read
  std::shared_ptr<PageReply> reply;
};

struct GtkShell::State {
  config::ApplicationContext context;
  config::WindowConfig window_config;
  ShellOptions options;
  std::shared_ptr<app::RememberedFolder> dialogs;  // none: no dialog service
  app::CommandHandler handler;
  std::string origin;  // the page's scheme and host, or the development server
  std::string start_address;  // the page's first document
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::shared_ptr<ScriptQueue> page;  // any thread
  std::shared_ptr<ChannelRegistry> channels;  // any thread
  // Null when the page comes from a development server, which cannot fetch them.
  std::shared_ptr<PageAnswers> answers;  // any thread
  std::set<std::uint64_t> drop_listeners;
  std::uint64_t next_listener = 1;
  bool running = false;
  // False once the shell is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Main thread: the calls in the order they came. One is handled once it
  // is read and every call before it has been, so that a short call (a
  // Cancel) never overtakes a long one still being read (its start).
  std::deque<std::shared_ptr<ArrivingCall>> arriving;

  // page_calls.cpp
  void handle_message(std::expected<PageMessage, std::string> message, const std::shared_ptr<PageReply>& reply);
  void hand_on_in_order();
  void call_command(PageMessage message, const std::shared_ptr<PageReply>& reply);
  // shell_services.cpp
  void call_service(const PageMessage& message, const std::shared_ptr<PageReply>& reply);
  void deliver_drop(const DropEvent& event);
  // gtk_shell.cpp
  void window_closed();
};

}  // namespace velmarind::shell
