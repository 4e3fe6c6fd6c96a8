/*
 * Carries calls from the page to native code, and messages and events back. The script in
 * BRIDGE_SCRIPT posts a call as JSON whose arguments are themselves JSON text; parse_page_message
 * unpacks both layers and notes the channels named inside, and reply_envelope wraps the answer
 * that settles the page's promise. The other way, short scripts call the page's deliver,
 * deliverAll, end and emit. ChannelRegistry gives each referenced id one shared PageChannel, which
 * numbers its messages so the page can keep their order, and whose destruction announces the final
 * count.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace velmarind::shell {

namespace {

using nlohmann::json;

// The default handler throws on text that is not valid UTF-8; `replace` writes U+FFFD instead, so
// an error can still reach the page.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The last member named `key` (nlohmann's reading, which the page never relies on).
const platform::JsonValue* member(const platform::JsonValue& object, std::string_view key) {
  // The result points into `object`, so it is valid only as long as that value lives; nullptr
  // means there is no such member.
  const platform::JsonValue* found = nullptr;
  for (const auto& entry : object.members()) {
    if (entry.key == key) found = &entry.value;
  }
  return found;
}

}  // namespace

// The page's one way in. Everything it needs stays inside the closure; the
// window reaches it through __VELMARIND_NATIVE__, which only it calls.
const std::string_view BRIDGE_SCRIPT = R"js((() => {
  "use strict";
  if (window.__VELMARIND__) return;
  const handler = window.webkit.messageHandlers.velmarind;
  const text = (value) => (value instanceof Error ? value.message : String(value));

  const post = (call, args) => {
    let message;
    try {
      message = JSON.stringify({ call: String(call), args: JSON.stringify(args === undefined ? {} : args) });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return handler.postMessage(message).then(
      (replyText) => {
        const reply = JSON.parse(replyText);
        if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
        return reply.ok;
      },
      (error) => { throw text(error); });
  };

  // Native sends carry a per-channel index; messages are handed on strictly
  // in that order, and a channel is dropped after its last message.
  const channels = new Map();
  let nextChannelId = 1;
  class Channel {
    #id;
    constructor(onMessage) {
      if (typeof onMessage !== "function") throw new TypeError("Channel needs a message handler");
      this.#id = nextChannelId++;
      channels.set(this.#id, { onMessage, next: 0, pending: new Map(), end: null });
    }
    get id() { return this.#id; }
    toJSON() { return "__CHANNEL__:" + this.#id; }
  }
  const settle = (id, state) => {
    if (state.end !== null && state.next >= state.end) channels.delete(id);
  };
  const deliver = (id, index, value) => {
    const state = channels.get(id);
    if (!state || index < state.next) return;
    state.pending.set(index, value);
    while (state.pending.has(state.next)) {
      const message = state.pending.get(state.next);
      state.pending.delete(state.next);
      state.next += 1;
      try { state.onMessage(message); } catch (error) { console.error(error); }
    }
    settle(id, state);
  };
  const deliverAll = (id, first, values) => {
    for (let k = 0; k < values.length; k += 1) deliver(id, first + k, values[k]);
  };
  const end = (id, count) => {
    const state = channels.get(id);
    if (!state) return;
    state.end = count;
    settle(id, state);
  };

  const listeners = new Map();
  const listen = async (event, onEvent) => {
    if (typeof onEvent !== "function") throw "listen needs an event handler";
    const id = await post("event:listen", { event });
    listeners.set(id, onEvent);
    return async () => {
      listeners.delete(id);
      await post("event:unlisten", { event, id });
    };
  };
  const emit = (id, payload) => {
    const onEvent = listeners.get(id);
    if (!onEvent) return;
    try { onEvent(payload); } catch (error) { console.error(error); }
  };

  const dialog = Object.freeze({
    open: (options) => post("dialog:open", {
      multiple: Boolean(options && options.multiple),
      directory: Boolean(options && options.directory),
    }),
  });

  Object.defineProperty(window, "__VELMARIND__", {
    value: Object.freeze({ invoke: (command, args) => post(command, args), Channel, listen, dialog }),
  });
  Object.defineProperty(window, "__VELMARIND_NATIVE__", {
    value: Object.freeze({ deliver, deliverAll, end, emit }),
  });
})();
)js";

// Fails with a readable text when the message is no JSON object, when it names no call, or when
// its arguments are not an object in JSON text. Channel ids come back in the order they were met,
// repeats included.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  using Kind = platform::JsonValue::Kind;
  // The outer object can stay shallow because `args` is a string here; the nesting of the real
  // arguments is counted separately in the second parse.
  const auto message = platform::parse_json(text, {.max_depth = 2, .keep_deeper_out = false, .on_string = {}});
  if (!message || message->kind() != Kind::Object) {
    return std::unexpected("La llamada de la página no es un objeto JSON.");
  }
  const auto* call = member(*message, "call");
  if (call == nullptr || call->kind() != Kind::String || call->text().empty()) {
    return std::unexpected("La llamada de la página no nombra ninguna operación.");
  }
  PageMessage parsed{.call = call->text(), .arguments = platform::JsonValue::object(), .channels = {}};
  const auto* args = member(*message, "args");
  // The page's JSON.stringify drops `args` when the value given has no JSON form, such as a
  // function. That counts as a call with an empty object.
  if (args == nullptr) {
    return parsed;
  }
  auto refuse = [&] { return std::unexpected(fmt::format("Los argumentos de {} no son un objeto JSON.", parsed.call)); };
  if (args->kind() != Kind::String) {
    return refuse();
  }
  // A page Channel serialises itself as a string like "__CHANNEL__:7", so references are found at
  // any depth while the arguments are parsed, with no second walk over the tree.
  const auto collect_channel = [&parsed](const std::string& value) {
    if (auto id = app::channel_reference_id(value)) {
      parsed.channels.push_back(*id);
    }
  };
  auto arguments = platform::parse_json(
      args->text(), {.max_depth = platform::JSON_MAX_DEPTH, .keep_deeper_out = false, .on_string = collect_channel});
  if (!arguments || arguments->kind() != Kind::Object) {
    return refuse();
  }
  parsed.arguments = std::move(*arguments);
  return parsed;
}

// The script's own operations, such as "event:listen" and "dialog:open", carry a colon, so a
// command whose name had one would be counted as a shell service.
bool names_shell_service(std::string_view call) { return call.find(':') != std::string_view::npos; }

std::string reply_envelope(const app::Reply& reply) {
  if (!reply) {
    // One pair that starts with a string makes nlohmann build an object here, not an array. The
    // page rejects as soon as an "error" member exists, whatever its value.
    return dump(json{{"error", reply.error()}});
  }
  // A successful reply is already JSON text and is pasted in unparsed: [1,2] becomes {"ok":[1,2]}.
  // An empty reply would leave {"ok":}, which the page cannot parse.
  constexpr std::string_view open = "{\"ok\":";
  std::string envelope;
  envelope.reserve(open.size() + reply->size() + 1);
  envelope.append(open).append(*reply).push_back('}');
  return envelope;
}

// The text is placed in the script as an expression, so it must be valid JSON; PageChannel::send
// checks this before a message is queued.
std::string channel_message_script(std::uint64_t channel, std::uint64_t index, std::string_view json_text) {
  return fmt::format("window.__VELMARIND_NATIVE__.deliver({}, {}, {});", channel, index, json_text);
}

// Has the same effect as one deliver call for each message: with `first` 5 and two texts, the page
// gives them indices 5 and 6. The texts must follow each other without a gap.
std::string channel_messages_script(std::uint64_t channel, std::uint64_t first, const std::vector<std::string_view>& json) {
  // A rough guess: 64 for the call and its numbers, plus one comma for each text. Too low a guess
  // costs a reallocation and nothing else.
  std::size_t size = 64;
  for (const auto text : json) size += text.size() + 1;
  std::string script = fmt::format("window.__VELMARIND_NATIVE__.deliverAll({}, {}, [", channel, first);
  script.reserve(size);
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (i > 0) script += ',';
    script += json[i];
  }
  script += "]);";
  return script;
}

// The count is one past the last index: after messages 0, 1 and 2 it is 3. If this script
// overtakes a message, the page keeps the channel until that message has been handed on.
std::string channel_end_script(std::uint64_t channel, std::uint64_t message_count) {
  return fmt::format("window.__VELMARIND_NATIVE__.end({}, {});", channel, message_count);
}

// The page ignores an id it no longer knows, so an event sent just after the listener was removed
// does no harm.
std::string event_script(std::uint64_t listener, std::string_view json_text) {
  return fmt::format("window.__VELMARIND_NATIVE__.emit({}, {});", listener, json_text);
}

// The page expects index 0 first on a new channel, so next_index_ has to start there. Sharing the
// sink keeps it alive for the destructor's last script.
PageChannel::PageChannel(std::shared_ptr<PageSink> sink, std::uint64_t id) : sink_(std::move(sink)), id_(id) {}

// Runs when the last owner lets go, so no send can still be under way and the lock is not needed.
// Without this script the page would keep the channel's handler in its map for good.
PageChannel::~PageChannel() { sink_->post_script(channel_end_script(id_, next_index_)); }

std::expected<void, std::string> PageChannel::send(std::string json_text) {
  // Parsing happens before the lock is taken, so checking a long message does not hold up other
  // senders. A refused text uses no index.
  if (!json::accept(json_text)) {
    return std::unexpected("El mensaje del canal no es JSON válido.");
  }
  // The index is taken and the script queued under one lock, so that the
  // indices follow the order of the sends across threads.
  std::lock_guard hold(sending_);
  if (!sink_->post_message(id_, next_index_, std::move(json_text))) {
    return std::unexpected("La ventana ya está cerrada.");
  }
  // Moves on only after the sink has accepted the message. A skipped index would make the page
  // hold back every later message, waiting for the missing one.
  ++next_index_;
  return {};
}

ChannelRegistry::ChannelRegistry(std::shared_ptr<PageSink> sink) : sink_(std::move(sink)) {}

// Gives nullptr for an id that is not among `referenced`. Otherwise all callers share the live
// PageChannel for that id, because two objects would number their messages separately and the page
// would drop repeated indices.
std::shared_ptr<commands::Channel> ChannelRegistry::resolve(std::uint64_t id,
                                                            const std::vector<std::uint64_t>& referenced) {
  if (std::find(referenced.begin(), referenced.end(), id) == referenced.end()) {
    return nullptr;
  }
  std::lock_guard hold(lock_);
  // The map holds weak references, so it does not keep a channel open; this sweep removes the
  // entries of those that have ended.
  std::erase_if(channels_, [](const auto& entry) { return entry.second.expired(); });
  // A new id gets an empty slot here, whose lock() yields nothing. The same happens if the last
  // owner lets go between the sweep and this line, so both cases lead to a fresh channel.
  auto& slot = channels_[id];
  if (auto existing = slot.lock()) {
    return existing;
  }
  auto channel = std::make_shared<PageChannel>(sink_, id);
  slot = channel;
  return channel;
}

}  // namespace velmarind::shell
