/*
 * Pins down the JSON text of the three conversion events and how it reaches a channel. The writer
 * is compared with literal strings, so key order, number format and escaping are all fixed. The
 * sender is then run against a small local channel that stores each message or refuses it, which
 * shows the order of messages, the repair of invalid UTF-8 and the return of errors.
 */
#include "commands/events.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmarind::commands {
namespace {

// Stands in for the shell's channel: keeps what was sent, or refuses.
class RecordingChannel : public Channel {
 public:
  std::expected<void, std::string> send(std::string json_text) override {
    // A refused message is not stored, so messages holds only what was accepted.
    if (refuse) return std::unexpected(std::string("channel closed"));
    messages.push_back(std::move(json_text));
    return {};
  }
  std::vector<std::string> messages;
  bool refuse = false;
};

// Fills each field with a value that is easy to get wrong. Two failures share a file name and
// differ only by id, one reason contains quotes, the folder has a backslash and the savings are
// negative. The elapsed time is the largest 64-bit value, which a detour through a double would
// round.
RunSummary summary_with_everything() {
  RunSummary summary;
  summary.succeeded = 3;
  summary.skipped = 1;
  summary.failures = {{"id-1", "foto.heic", "El archivo está dañado."}, {"id-2", "foto.heic", "Falló: \"x\""}};
  summary.notices = {{"id-3", "logo.png", "JPEG no admite transparencia: se rellenó con fondo blanco."},
                     {"id-3", "logo.png", "segunda nota"}};
  summary.passthrough = 2;
  summary.elapsedMs = 18446744073709551615u;
  summary.bytesSaved = -5120;
  summary.outputDir = "C:\\Salida";
  summary.logPath = "/home/ana/.local/share/Velmarind/conversion.log";
  return summary;
}

TEST(WriteConversionEvent, ByteExact) {
  struct Case {
    const char* name;
    ConversionEvent event;
    std::string_view written;
  };
  // The smallest 64-bit number has no positive counterpart, so a writer that prints a minus sign
  // and then the negated value would overflow here.
  RunSummary min_saved;
  min_saved.bytesSaved = INT64_MIN;
  // A missing estimate is written as null and its key stays. Empty lists and paths are written out
  // too, so a reader finds the same keys in each "finished" event.
  const Case cases[] = {
      {"progress", ProgressUpdate{3, 10, 2, 14},
       R"({"event":"progress","data":{"done":3,"total":10,"activeThreads":2,"etaSeconds":14}})"},
      {"progress without an estimate", ProgressUpdate{1, 1, 0, std::nullopt},
       R"({"event":"progress","data":{"done":1,"total":1,"activeThreads":0,"etaSeconds":null}})"},
      {"started with no jobs", RunStart{0, 4}, R"({"event":"started","data":{"total":0,"threads":4}})"},
      {"finished with no jobs", RunSummary{},
       R"({"event":"finished","data":{"succeeded":0,"skipped":0,"failures":[],"notices":[],"passthrough":0,)"
       R"("elapsedMs":0,"bytesSaved":0,"outputDir":"","logPath":""}})"},
      {"finished with everything", summary_with_everything(),
       R"({"event":"finished","data":{"succeeded":3,"skipped":1,"failures":[)"
       R"({"itemId":"id-1","name":"foto.heic","reason":"El archivo está dañado."},)"
       R"({"itemId":"id-2","name":"foto.heic","reason":"Falló: \"x\""}],"notices":[)"
       R"({"itemId":"id-3","name":"logo.png","message":"JPEG no admite transparencia: se rellenó con fondo blanco."},)"
       R"({"itemId":"id-3","name":"logo.png","message":"segunda nota"}],"passthrough":2,)"
       R"("elapsedMs":18446744073709551615,"bytesSaved":-5120,"outputDir":"C:\\Salida",)"
       R"("logPath":"/home/ana/.local/share/Velmarind/conversion.log"}})"},
      {"smallest bytes saved", min_saved,
       R"({"event":"finished","data":{"succeeded":0,"skipped":0,"failures":[],"notices":[],"passthrough":0,)"
       R"("elapsedMs":0,"bytesSaved":-9223372036854775808,"outputDir":"","logPath":""}})"},
  };
  // The writer returns an expected, which is equal to a text only if it holds that text. A
  // returned error therefore fails the comparison as well.
  for (const auto& c : cases) EXPECT_EQ(write_conversion_event(c.event), c.written) << c.name;
}

TEST(WriteConversionEvent, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string_view written;
  };
  const Case cases[] = {
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0\x01\x0b\x1f", 4), R"(\u0000\u0001\u000b\u001f)"},
      {"\"\\", R"(\"\\)"},
      {"/\x7f", "/\x7f"},
      {"ñ €😀", "ñ €😀"},
  };
  for (const auto& c : cases) {
    RunSummary summary;
    summary.notices = {{"i", "n", c.text}};
    auto written = write_conversion_event(summary);
    ASSERT_TRUE(written.has_value());
    EXPECT_NE(written->find(fmt::format(R"("message":"{}")", c.written)), std::string::npos) << *written;
  }
}

TEST(SendConversionEvent, OneMessagePerEventInOrder) {
  RecordingChannel channel;
  EXPECT_TRUE(send_conversion_event(channel, RunStart{2, 1}).has_value());
  EXPECT_TRUE(send_conversion_event(channel, ProgressUpdate{2, 2, 0, 0}).has_value());
  // This update reports fewer jobs done than the one before it. The sender must pass it on in its
  // place, neither sorting nor dropping it; workers finishing close together can produce such an
  // order.
  EXPECT_TRUE(send_conversion_event(channel, ProgressUpdate{1, 2, 1, 3}).has_value());
  EXPECT_TRUE(send_conversion_event(channel, RunSummary{}).has_value());
  ASSERT_EQ(channel.messages.size(), 4u);
  EXPECT_EQ(channel.messages[0], R"({"event":"started","data":{"total":2,"threads":1}})");
  EXPECT_EQ(channel.messages[1], R"({"event":"progress","data":{"done":2,"total":2,"activeThreads":0,"etaSeconds":0}})");
  EXPECT_EQ(channel.messages[2], R"({"event":"progress","data":{"done":1,"total":2,"activeThreads":1,"etaSeconds":3}})");
  EXPECT_TRUE(channel.messages[3].starts_with(R"({"event":"finished","data":{"succeeded":0,)"));
}

TEST(SendConversionEvent, APathNotValidUtf8IsShownWithReplacementCharacters) {
  // The bad byte goes into one path at a time, so each of the two fields has to be repaired on its
  // own.
  for (bool bad_log : {true, false}) {
    RunSummary summary = summary_with_everything();
    (bad_log ? summary.logPath : summary.outputDir) = "/home/ana/datos-jos\xE9/conversion.log";
    RecordingChannel channel;
    ASSERT_TRUE(send_conversion_event(channel, summary).has_value()) << "finished must always arrive";
    ASSERT_EQ(channel.messages.size(), 1u);
    // Parsing is a check in itself, because the parser throws on invalid UTF-8. A raw E9 byte left
    // in the message would fail here, before the comparison.
    const auto data = nlohmann::json::parse(channel.messages[0])["data"];
    EXPECT_EQ(data[bad_log ? "logPath" : "outputDir"], "/home/ana/datos-jos\uFFFD/conversion.log");
  }
}

TEST(SendConversionEvent, ReturnsTheChannelsError) {
  RecordingChannel channel;
  channel.refuse = true;
  auto sent = send_conversion_event(channel, RunStart{1, 1});
  ASSERT_FALSE(sent.has_value());
  // The channel's own text comes back unchanged, so the caller can tell why the event was not
  // delivered.
  EXPECT_EQ(sent.error(), "channel closed");
}

}  // namespace
}  // namespace velmarind::commands
