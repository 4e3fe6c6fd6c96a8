/*
 * Translates between the page's JSON messages and native calls, and numbers the messages of each
 * channel to the page. An incoming text becomes a PageMessage, and its channel ids are the kind of
 * list ChannelRegistry::resolve checks against; answers go back as envelopes. Channels post
 * through a shared PageSink, and the registry holds them only weakly, so a channel's end script
 * goes out when its last outside handle does. Where both locks are needed, the registry's is taken
 * before the channel's.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "config/asset_table.hpp"
#include "platform/text.hpp"

namespace velmarind::shell {

namespace {

// The last member named `key` (the page never writes one twice).
const platform::JsonValue* member(const platform::JsonValue& object, std::string_view key) {
  const platform::JsonValue* found = nullptr;
  for (const auto& entry : object.members()) {
    if (entry.key == key) found = &entry.value;
  }
  return found;
}

}  // namespace

const std::string_view BRIDGE_SCRIPT(reinterpret_cast<const char*>(config::BRIDGE_SCRIPT_JS.data()),
                                      config::BRIDGE_SCRIPT_JS.size());

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  using Kind = platform::JsonValue::Kind;
  // `args` arrives as a string and is parsed separately below, so its own nesting does not count
  // against the depth of 2 here.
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
  // A call without `args` is valid and keeps the empty object, whereas `args` of any kind but a
  // string, null included, is refused.
  if (args == nullptr) {
    return parsed;
  }
  auto refuse = [&] { return std::unexpected(fmt::format("Los argumentos de {} no son un objeto JSON.", parsed.call)); };
  if (args->kind() != Kind::String) {
    return refuse();
  }
  std::vector<std::uint64_t> listed;
  if (const auto* channels = member(*message, "channels"); channels != nullptr && channels->kind() == Kind::Array) {
    for (const auto& id : channels->elements()) {
      // Entries that are not unsigned integers are passed over without failing the call.
      if (id.kind() == Kind::Unsigned) listed.push_back(id.unsigned_value());
    }
  }
  const auto collect_channel = [&parsed, &listed](const std::string& value) {
    // With only 7 listed, "__CHANNEL__:7" adds 7 while "__CHANNEL__:8" adds nothing. An id
    // referenced twice is added twice.
    if (auto id = app::channel_reference_id(value); id && std::ranges::find(listed, *id) != listed.end()) {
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

bool names_shell_service(std::string_view call) { return call.find(':') != std::string_view::npos; }

std::string reply_envelope(const app::Reply& reply) {
  if (!reply) {
    std::string envelope = "{\"error\":\"";
    platform::append_json_escaped(envelope, platform::lossy_utf8(reply.error()));
    envelope += "\"}";
    return envelope;
  }
  constexpr std::string_view open = "{\"ok\":";
  std::string envelope;
  envelope.reserve(open.size() + reply->size() + 1);
  envelope.append(open).append(*reply).push_back('}');
  return envelope;
}

std::string fetched_reply_envelope(const std::vector<std::string>& addresses) {
  std::string envelope = "{\"fetch\":[";
  for (const std::string& address : addresses) {
    // Each address ends in a quote, so the last character is "[" only before the first one.
    if (envelope.back() != '[') envelope += ',';
    envelope += '"';
    platform::append_json_escaped(envelope, platform::lossy_utf8(address));
    envelope += '"';
  }
  envelope += "]}";
  return envelope;
}

std::string channel_message_script(std::uint64_t channel, std::uint64_t index, std::string_view json_text) {
  return fmt::format("window.__VELMARIND_NATIVE__.deliver({}, {}, {});", channel, index, json_text);
}

std::string channel_messages_script(std::uint64_t channel, std::uint64_t first, const std::vector<std::string_view>& json) {
  // An estimate for the reservation: the fixed text, then each message with its comma. If it is
  // too low, the string just grows.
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

std::string channel_end_script(std::uint64_t channel, std::uint64_t message_count) {
  return fmt::format("window.__VELMARIND_NATIVE__.end({}, {});", channel, message_count);
}

std::string event_script(std::uint64_t listener, std::string_view json_text) {
  return fmt::format("window.__VELMARIND_NATIVE__.emit({}, {});", listener, json_text);
}

PageChannel::PageChannel(std::shared_ptr<PageSink> sink, std::uint64_t id) : sink_(std::move(sink)), id_(id) {}

PageChannel::~PageChannel() {
  // After three sends the indices 0, 1 and 2 are used up and the end script says 3. A channel that
  // has left its page posts nothing.
  if (!left_) sink_->post_script(channel_end_script(id_, next_index_));
}

void PageChannel::leave_page() {
  // Waits for a send in progress; once this returns, no later send reaches the sink.
  std::lock_guard hold(sending_);
  left_ = true;
}

std::expected<void, std::string> PageChannel::send(std::string json_text) {
  // The index is taken and the script queued under one lock, so that the
  // indices follow the order of the sends across threads.
  std::lock_guard hold(sending_);
  if (left_) {
    return std::unexpected("La página que abrió el canal ya no está.");
  }
  // The sink runs under `sending_`, so it must not call back into this channel's send or
  // leave_page. The index advances only after the sink accepts, so a refused message leaves no gap
  // in the numbering.
  if (!sink_->post_message(id_, next_index_, std::move(json_text))) {
    return std::unexpected("La ventana ya está cerrada.");
  }
  ++next_index_;
  return {};
}

ChannelRegistry::ChannelRegistry(std::shared_ptr<PageSink> sink) : sink_(std::move(sink)) {}

std::shared_ptr<commands::Channel> ChannelRegistry::resolve(std::uint64_t id,
                                                            const std::vector<std::uint64_t>& referenced) {
  if (std::find(referenced.begin(), referenced.end(), id) == referenced.end()) {
    return nullptr;
  }
  std::lock_guard hold(lock_);
  // Ended channels leave the map here, so dead ids do not pile up. An id with no live channel then
  // gets an empty slot, whose lock() yields null and leads to a new channel.
  std::erase_if(channels_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = channels_[id];
  if (auto existing = slot.lock()) {
    return existing;
  }
  auto channel = std::make_shared<PageChannel>(sink_, id);
  slot = channel;
  return channel;
}

void ChannelRegistry::leave_page() {
  std::lock_guard hold(lock_);
  for (auto& [id, weak] : channels_) {
    // This temporary handle may turn out to be the last one; the channel is marked as left before
    // it is destroyed, so its destructor posts no end script.
    if (auto channel = weak.lock()) channel->leave_page();
  }
  channels_.clear();
}

}  // namespace velmarind::shell
