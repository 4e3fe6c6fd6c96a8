#include "commands/events.hpp"

#include "platform/text.hpp"

#include <string_view>
#include <utility>

namespace velmarind::commands {

using platform::JsonWriter;

namespace {

// Every event starts with a buffer this size; most fit in it.
constexpr std::size_t EVENT_BUFFER_CAPACITY = 128;

void write_data(JsonWriter& out, const RunStart& start) {
  out.begin_object().key("total").unsigned_integer(start.total).key("threads").unsigned_integer(start.threads).end_object();
}

void write_data(JsonWriter& out, const ProgressUpdate& progress) {
  out.begin_object()
      .key("done").unsigned_integer(progress.done)
      .key("total").unsigned_integer(progress.total)
      .key("activeThreads").unsigned_integer(progress.activeThreads)
      .key("etaSeconds");
  // The key is already written, so an absent estimate must still put a value after it.
  if (progress.etaSeconds) {
    out.unsigned_integer(*progress.etaSeconds);
  } else {
    out.null();
  }
  out.end_object();
}

// An ItemFailure or an ItemNotice: the same shape, the last key differs.
void write_entry(JsonWriter& out, std::string_view item_id, std::string_view name, std::string_view last_key,
                 std::string_view last) {
  out.begin_object().key("itemId").string(item_id).key("name").string(name).key(last_key).string(last).end_object();
}

void write_data(JsonWriter& out, const RunSummary& summary) {
  out.begin_object()
      .key("succeeded").unsigned_integer(summary.succeeded)
      .key("skipped").unsigned_integer(summary.skipped)
      .key("failures").begin_array();
  for (const ItemFailure& failure : summary.failures) write_entry(out, failure.itemId, failure.name, "reason", failure.reason);
  out.end_array().key("notices").begin_array();
  for (const ItemNotice& notice : summary.notices) write_entry(out, notice.itemId, notice.name, "message", notice.message);
  out.end_array()
      .key("passthrough").unsigned_integer(summary.passthrough)
      .key("elapsedMs").unsigned_integer(summary.elapsedMs)
      .key("bytesSaved").signed_integer(summary.bytesSaved)
      // Shown to the person, so a path that is not UTF-8 is written with
      // replacement characters rather than failing the whole summary; the
      // native side keeps the real bytes for opening it.
      .key("outputDir").string(platform::path_text(summary.outputDir))
      .key("logPath").string(platform::path_text(summary.logPath))
      .end_object();
}

std::string_view event_name(const RunStart&) { return "started"; }
std::string_view event_name(const ProgressUpdate&) { return "progress"; }
std::string_view event_name(const RunSummary&) { return "finished"; }

}  // namespace

std::expected<std::string, platform::JsonWriteError> write_conversion_event(const ConversionEvent& event) {
  JsonWriter out(EVENT_BUFFER_CAPACITY);
  std::visit(
      [&](const auto& data) {
        // RunStart with total 5 and threads 4 becomes
        // {"event":"started","data":{"total":5,"threads":4}}.
        out.begin_object().key("event").string(event_name(data)).key("data");
        write_data(out, data);
        out.end_object();
      },
      event);
  return std::move(out).finish();
}

std::expected<void, std::string> send_conversion_event(Channel& channel, const ConversionEvent& event) {
  auto text = write_conversion_event(event);
  // Only the message text goes on, so a writing error and a channel error reach the caller in the
  // same form.
  if (!text) return std::unexpected(std::move(text.error().message));
  return channel.send(std::move(*text));
}

}  // namespace velmarind::commands
