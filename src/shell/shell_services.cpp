// The shell's own services that the page calls by "<service>:<operation>":
// the file dialog and the drag-and-drop event.

#include <fmt/core.h>

#include "app/call_routes.hpp"
#include "shell/dialogs.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_state.hpp"

namespace velmarind::shell {

using State = GtkShell::State;

namespace {

using Kind = platform::JsonValue::Kind;

// Null when the key is missing; when the object repeats a key, the last entry wins. The pointer
// leads into the call's arguments, so it must not be kept beyond the call.
const platform::JsonValue* argument(const app::CommandCall& call, std::string_view key) {
  const platform::JsonValue* found = nullptr;
  for (const auto& entry : call.arguments.members()) {
    if (entry.key == key) found = &entry.value;
  }
  return found;
}

// Anything but a JSON true counts as false: a missing key, the number 1 and the text "true" alike.
bool flag(const app::CommandCall& call, std::string_view key) {
  const auto* found = argument(call, key);
  return found != nullptr && found->kind() == Kind::Boolean && found->boolean_value();
}

// Dereferences `state.dialogs`, so it may be routed only while that is set; call_service picks the
// table with this entry on that condition.
void open_dialog(const app::CommandCall& call, State& state) {
  show_open_dialog(GTK_WINDOW(state.window), {.multiple = flag(call, "multiple"), .directory = flag(call, "directory")},
                   *state.dialogs, call.reply);
}

// Ids count up from 1 and are not handed out again after an unlisten, so a late unlisten cannot
// remove a newer listener. The reply is the bare number, which is valid JSON: the first listener
// gets "1".
void listen(const app::CommandCall& call, State& state) {
  const auto* event = argument(call, "event");
  if (event == nullptr || event->kind() != Kind::String || event->text() != "drag-drop") {
    call.reply(std::unexpected(fmt::format(
        "El evento {} no existe.", event == nullptr ? std::string("(sin nombre)") : platform::write_json(*event))));
    return;
  }
  const auto id = state.next_listener++;
  state.drop_listeners.insert(id);
  call.reply(std::to_string(id));
}

// An id that is missing, of another kind or already removed changes nothing and is still answered
// with null.
void unlisten(const app::CommandCall& call, State& state) {
  const auto* id = argument(call, "id");
  if (id != nullptr && id->kind() == Kind::Unsigned) {
    state.drop_listeners.erase(id->unsigned_value());
  }
  call.reply("null");
}

constexpr app::CallRoute<State> SERVICES[] = {
    {"dialog:open", app::Runs::AtOnce, open_dialog},
    {"event:listen", app::Runs::AtOnce, listen},
    {"event:unlisten", app::Runs::AtOnce, unlisten},
};

constexpr app::CallRoute<State> NO_SERVICES[] = {
    {"event:listen", app::Runs::AtOnce, listen},
    {"event:unlisten", app::Runs::AtOnce, unlisten},
};

}  // namespace

// Permission comes before routing, so an operation the page may not call gets the permission error
// even if no route has its name.
void State::call_service(const PageMessage& message, const std::shared_ptr<PageReply>& reply) {
  const PageOrigin page_origin{.window_label = window_config.label, .builtin_page = true};
  if (!is_permitted(context.page_permissions, page_origin, message.call)) {
    reply->answer(std::unexpected(fmt::format("La página no tiene permiso para {}.", message.call)));
    return;
  }
  // The callback holds its own handle on `reply`, so the answer may come after this function has
  // returned, and `reply` stays usable here once `call` has been moved away.
  app::CommandCall call{
      .name = message.call,
      .arguments = message.arguments,
      .reply = [reply](app::Reply answer) { reply->answer(answer); },
      .resolve_channel = {},
  };
  // Without the dialog service installed, its operation is unknown like any other.
  const auto routes = dialogs ? std::span<const app::CallRoute<State>>(SERVICES)
                              : std::span<const app::CallRoute<State>>(NO_SERVICES);
  // False means that no route took the call, so the answer has to be given here.
  if (!app::route_call(routes, std::move(call), *this)) {
    reply->answer(std::unexpected(fmt::format("La operación {} no está disponible.", message.call)));
  }
}

void State::deliver_drop(const DropEvent& event) {
  if (drop_listeners.empty()) {
    return;
  }
  // Built once and shared by the listeners. When it fails, an event other than a drop is only
  // logged, while a drop goes out as a leave with no paths and no position.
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

}  // namespace velmarind::shell
