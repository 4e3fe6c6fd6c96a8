#pragma once
// The page's side of the transport, as plain text: the messages the page
// posts, the replies it gets back, and the channels through which native
// code sends it messages in order. The window (gtk_shell) moves these texts
// between the web view and the main loop.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.hpp"
#include "commands/channel.hpp"
#include "platform/json_value.hpp"

namespace velmarind::shell {

// The script injected before the page's own: defines window.__VELMARIND__.
extern const std::string_view BRIDGE_SCRIPT;

// The name of the one script message handler that carries every call.
inline constexpr std::string_view MESSAGE_HANDLER_NAME = "velmarind";

// One call of the page: {"call": "<name>", "args": "<argument object as
// JSON text>", "channels": [<id>, ...]}. A name holding a ":" names an operation of a shell service
// ("dialog:open"); any other name is a command of the program.
struct PageMessage {
  std::string call;
  platform::JsonValue arguments;  // always an object
  // The channels the page's bridge put into the arguments: listed by the
  // bridge in the call ("channels") and referenced there as "__CHANNEL__:<id>".
  // A reference the bridge did not list is a plain string and names nothing.
  std::vector<std::uint64_t> channels;
};

// The argument text is read once, into its value and its channel references
// together; nesting deeper than the readers' limit is refused while reading.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

bool names_shell_service(std::string_view call);

// The reply text the page's bridge unwraps: {"ok": <value>} or {"error": "<text>"}.
// A value is JSON the program wrote itself, so it is passed on as it stands.
std::string reply_envelope(const app::Reply& reply);
// A large answer's reply: {"fetch": ["<address>", …]}, whose response bodies
// joined in order are the answer's JSON; the bridge fetches them side by side
// and reads the whole in the answer's place.
std::string fetched_reply_envelope(const std::vector<std::string>& addresses);

// Scripts that the window runs in the page to hand it native messages.
std::string channel_message_script(std::uint64_t channel, std::uint64_t index, std::string_view json);
// Messages `first`, `first` + 1, … of one channel, in one script.
std::string channel_messages_script(std::uint64_t channel, std::uint64_t first, const std::vector<std::string_view>& json);
std::string channel_end_script(std::uint64_t channel, std::uint64_t message_count);
std::string event_script(std::uint64_t listener, std::string_view json);

// Runs scripts in the page, on the main loop; callable from any thread.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // False once the page is gone for good (the window closed).
  virtual bool post_script(std::string script) = 0;
  // One message of a channel; a sink may hand several of one channel to the
  // page in a single script (channel_messages_script).
  virtual bool post_message(std::uint64_t channel, std::uint64_t index, std::string json) {
    return post_script(channel_message_script(channel, index, json));
  }
};

// A channel to the page: each send gets the next index of this channel, and
// the page delivers strictly in index order, whatever order the main loop
// runs the scripts in. When the last handle goes, the page is told how many
// messages there were, so it can let the channel go after the last one.
class PageChannel : public commands::Channel {
 public:
  PageChannel(std::shared_ptr<PageSink> sink, std::uint64_t id);
  ~PageChannel() override;
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  std::expected<void, std::string> send(std::string json_text) override;
  std::uint64_t id() const { return id_; }

  // Its page's document is gone (a reload, a crash): nothing more is sent,
  // so that a new document's channel of the same id never sees its messages.
  void leave_page();

 private:
  std::shared_ptr<PageSink> sink_;
  std::uint64_t id_;
  std::mutex sending_;
  std::uint64_t next_index_ = 0;
  bool left_ = false;
};

// The channels that calls of the page have referenced, so that every call
// naming the same id while a channel lives gets that same channel.
class ChannelRegistry {
 public:
  explicit ChannelRegistry(std::shared_ptr<PageSink> sink);
  // Null unless `id` is among `referenced` (the ids in the call's arguments).
  std::shared_ptr<commands::Channel> resolve(std::uint64_t id, const std::vector<std::uint64_t>& referenced);

  // A new document replaces the page: every channel of the old one is left.
  void leave_page();

 private:
  std::shared_ptr<PageSink> sink_;
  std::mutex lock_;
  std::map<std::uint64_t, std::weak_ptr<PageChannel>> channels_;
};

}  // namespace velmarind::shell
