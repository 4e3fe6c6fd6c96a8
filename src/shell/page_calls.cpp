/*
 * Reads the page's calls and passes them on in the order they came. Each accepted call joins
 * state.arriving at once; small ones are read on the spot, large ones on a thread that hands the
 * result back through the main loop. hand_on_in_order then takes read calls from the front and
 * sends each to a shell service or a command. The list is touched only on the main loop, so it has
 * no lock.
 */
#include "shell/page_calls.hpp"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "shell/main_loop.hpp"
#include "shell/navigation_policy.hpp"

namespace velmarind::shell {

using State = GtkShell::State;

namespace {

// Calls of the page up to this size are read right where they arrive.
constexpr std::size_t PARSE_ON_MAIN_LOOP_BELOW = 64 * 1024;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& state = *static_cast<State*>(data);
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value), state.answers);
  // The view is null once the window is closed, so a late call is refused here too.
  if (!shows_builtin_page(state.view, state.origin)) {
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
  auto arriving = std::make_shared<ArrivingCall>(ArrivingCall{std::nullopt, page_reply});
  state.arriving.push_back(arriving);
  if (size < PARSE_ON_MAIN_LOOP_BELOW) {
    arriving->message = parse_page_message(text);
    g_bytes_unref(bytes);
    state.hand_on_in_order();
    return TRUE;
  }
  // A long list of jobs takes a while to read: the window keeps drawing
  // meanwhile, and the call is handed back to the main loop once read.
  auto read = [bytes, text, arriving, target = &state, alive = state.alive]() mutable {
    // text points into bytes, so the unref must wait for the parse.
    auto message = parse_page_message(text);
    g_bytes_unref(bytes);
    // The message is stored here and not on the thread, because hand_on_in_order reads it without
    // a lock. The State may be gone by now; the shared alive flag tells.
    on_main_loop([message = std::move(message), arriving, target, alive]() mutable {
      arriving->message = std::move(message);
      if (*alive) target->hand_on_in_order();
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

}  // namespace

void State::hand_on_in_order() {
  // Stops at the first unread call: a 90 KiB call still being read holds back a 2 KiB one that
  // came after it, and both go on once the first is read.
  while (!arriving.empty() && arriving.front()->message) {
    const auto next = std::move(arriving.front());
    // Off the list before it is handled, so that handling which leads back here cannot hand it on
    // twice.
    arriving.pop_front();
    handle_message(std::move(*next->message), next->reply);
  }
}

void State::handle_message(std::expected<PageMessage, std::string> message, const std::shared_ptr<PageReply>& reply) {
  if (!message) {
    reply->answer(std::unexpected(message.error()));
  } else if (names_shell_service(message->call)) {
    call_service(*message, reply);
  } else {
    call_command(std::move(*message), reply);
  }
}

void State::call_command(PageMessage message, const std::shared_ptr<PageReply>& reply) {
  // Copied, since the call's name is moved away below and the error texts still need it.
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
    // Having no handler counts as not handled. Should a handler answer and then throw, the first
    // answer stands and the one sent below is ignored.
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

void receive_page_calls(WebKitUserContentManager* content, State& state) {
  const std::string handler_name(MESSAGE_HANDLER_NAME);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_message), &state);
}

}  // namespace velmarind::shell
