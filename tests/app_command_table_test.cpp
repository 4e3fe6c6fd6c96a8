/*
 * Drives the command table through dispatch_command as the shell would, with JSON arguments in and
 * one reply out. The fixture keeps one SharedState per test, so commands called one after another
 * see what the earlier ones left there: the cancel flag and the last output folder. Conversions
 * work on real files in a temporary folder, while recording doubles stand in for the page's
 * channel and for the opener of folders and files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "commands/system.hpp"
#include "support/command_doubles.hpp"
#include "support/json_arguments.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RecordingChannel;
using testing::RecordingOpener;
using testing::TempDir;

// The log of these runs goes to a data home of their own, set before GLib
// first reads (and caches) it.
const TempDir& data_home() {
  static TempDir dir;
  return dir;
}
// Runs during static initialisation, before main and thus before any test. The directory is a
// function's static, so it exists by the time its path is read here; the final 1 replaces a value
// already in the environment.
[[maybe_unused]] const bool DATA_HOME_SET = ::setenv("XDG_DATA_HOME", data_home().path().c_str(), 1) == 0;

constexpr std::string_view PNG_BYTES = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0";

// Throws where a channel would normally return an error, so that the failure is an exception
// raised inside the task. The quotes in the text let a test see how the message is escaped.
class ThrowingChannel : public commands::Channel {
 public:
  std::expected<void, std::string> send(std::string) override { throw std::runtime_error("canal \"roto\""); }
};

// Leaves the request untouched, so a refusal can be put down to the missing channel alone.
std::string without_on_event(const std::string& arguments) {
  auto parsed = json::parse(arguments);
  parsed.erase("onEvent");
  return parsed.dump();
}

class CommandTableTest : public ::testing::Test {
 protected:
  // All members are built before this body runs, so `opener` is already set although it is
  // declared after `state`.
  CommandTableTest() { state.opener = opener; }

  // Dispatches and waits for the one reply; none when the call was not handled.
  std::optional<Reply> call(std::string name, std::string arguments = "{}") {
    // Counter and promise are shared with the callback, which may run on another thread or outlive
    // this function. Only the first reply fills the promise, because a second set_value would
    // throw; the counter shows the extra one instead.
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    CommandCall c{std::move(name), testing::json_arguments(arguments),
                  [replies, promise](Reply reply) {
                    if (replies->fetch_add(1) == 0) promise->set_value(std::move(reply));
                  },
                  [this](std::uint64_t id) -> std::shared_ptr<commands::Channel> {
                    // Id 7 is the recording channel, 8 the throwing one, and any other id resolves
                    // to nothing.
                    if (id == 7) return channel;
                    if (id == 8) return std::make_shared<ThrowingChannel>();
                    return nullptr;
                  }};
    // A call that was not handled must not have been answered either.
    if (!dispatch_command(std::move(c), state)) {
      EXPECT_EQ(replies->load(), 0);
      return std::nullopt;
    }
    // Blocks until the reply arrives, so a command that never answers hangs the test here.
    auto reply = future.get();
    EXPECT_EQ(replies->load(), 1);
    return reply;
  }

  // One lossless PNG job per source, with an id made from the file name: "foto.png" becomes
  // "id-foto.png". The sources need not exist. The default reference leads to the recording
  // channel.
  std::string start_arguments(const fs::path& folder, const std::vector<fs::path>& sources,
                              std::string channel_reference = "__CHANNEL__:7") {
    // An explicit array, so that no sources give [] and not null.
    json jobs = json::array();
    for (const auto& source : sources) {
      jobs.push_back({{"item",
                       {{"id", "id-" + source.filename().string()},
                        {"path", source.string()},
                        {"name", source.filename().string()},
                        {"ext", "png"},
                        {"kind", "image"},
                        {"isVideo", false},
                        {"sizeBytes", 0}}},
                      {"targetFormat", "png"},
                      {"preset", "lossless"}});
    }
    return json{{"request",
                 {{"jobs", jobs}, {"outputDir", folder.string()}, {"conflictPolicy", "rename"}, {"threadProfile", "x"}}},
                {"onEvent", channel_reference}}
        .dump();
  }

  // GoogleTest builds a new fixture for each test, so the folder, the state and the recorded
  // events start afresh.
  TempDir dir;
  SharedState state;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

TEST_F(CommandTableTest, NamesOutsideTheTableAreLeftToTheShell) {
  // Near misses of real names: matching is exact in case, trailing space and newline.
  for (const char* name : {"Get_System_Info", "get_system_info ", "", "unknown", "Scan_paths", "check_conflicts\n"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
}

TEST_F(CommandTableTest, GetSystemInfoAnswersItsRecord) {
  auto reply = call("get_system_info");
  ASSERT_TRUE(reply && reply->has_value());
  auto info = commands::get_system_info();
  EXPECT_EQ(json::parse(**reply), (json{{"cpuCores", info.cpuCores},
                                        {"defaultThreads", info.defaultThreads},
                                        {"defaultOutputDir", info.defaultOutputDir.string()}}));
  // Checked on the raw text, because comparing parsed objects says nothing about the order of the
  // keys.
  EXPECT_THAT(**reply, ::testing::StartsWith("{\"cpuCores\":"));
}

TEST_F(CommandTableTest, ACancelBeforeAStartDoesNotReachIt) {
  // With no run in progress a cancel is still answered with null, and the run started next must
  // convert its file all the same.
  EXPECT_EQ(call("cancel_conversion"), Reply("null"));
  auto source = dir.write("src/foto.png", PNG_BYTES);
  ASSERT_EQ(call("start_conversion", start_arguments(dir / "salida", {source})), Reply("null"));
  EXPECT_EQ(channel->events().back()["data"]["succeeded"], 1);
}

TEST_F(CommandTableTest, ACancelRightAfterTheStartEndsTheRunHoweverLongItsRequestTakesToRead) {
  // A long request: its task is still reading it when the Cancel arrives.
  constexpr int TOTAL = 3000;
  std::vector<fs::path> sources;
  for (int i = 0; i < TOTAL; ++i) sources.push_back(dir.write(fmt::format("src/{}.png", i), PNG_BYTES));
  // Dispatched by hand because call() waits for the reply: the cancel would then come after the
  // run had ended.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto started = promise->get_future();
  ASSERT_TRUE(dispatch_command(CommandCall{"start_conversion", testing::json_arguments(start_arguments(dir / "salida", sources)),
                                           [promise](Reply reply) { promise->set_value(std::move(reply)); },
                                           [this](std::uint64_t) -> std::shared_ptr<commands::Channel> { return channel; }},
                               state));
  EXPECT_EQ(call("cancel_conversion"), Reply("null"));
  ASSERT_EQ(started.get(), Reply("null"));

  const auto names = channel->names();
  ASSERT_FALSE(names.empty());
  // A cancelled run still closes with its "finished" event, whose summary is read below.
  EXPECT_EQ(names.back(), "finished");
  const auto summary = channel->events().back()["data"];
  // How many files are done before the cancel takes hold depends on timing, so the test asks only
  // for fewer than all of them.
  EXPECT_LT(summary["succeeded"].get<int>(), TOTAL) << "the acknowledged Cancel was lost";
  EXPECT_LT(testing::list_names(dir / "salida").size(), static_cast<std::size_t>(TOTAL));
}

TEST_F(CommandTableTest, OpenOutputDirectoryFollowsTheLastCheckedFolder) {
  EXPECT_EQ(call("open_output_directory"), Reply(std::unexpected("Todavía no hay una carpeta de destino para abrir")));

  auto folder = dir / "salida";
  // A start without jobs is enough to set the folder; it sends the opening and closing events with
  // nothing in between.
  ASSERT_EQ(call("start_conversion", start_arguments(folder, {})), Reply("null"));
  EXPECT_EQ(channel->names(), (std::vector<std::string>{"started", "finished"}));
  EXPECT_EQ(call("open_output_directory"), Reply("null"));
  EXPECT_EQ(opener->opened(), std::vector<fs::path>{folder});

  // A refused start keeps the folder of the last good one.
  auto file = dir.write("archivo", "x");
  // A plain file cannot serve as the output folder, so this start fails. The error expected below
  // names the earlier folder, which shows that it was kept.
  ASSERT_FALSE(call("start_conversion", start_arguments(file, {}))->has_value());
  fs::remove_all(folder);
  EXPECT_EQ(call("open_output_directory"),
            Reply(std::unexpected("La carpeta de destino ya no existe: " + folder.string())));
}

TEST_F(CommandTableTest, ARunThroughTheTableConvertsLogsAndOpensTheLog) {
  const auto log = commands::build_conversion_log_path();
  // An assertion that ends the test, so that no run goes on if the log would land outside the
  // temporary data home.
  ASSERT_THAT(log.string(), ::testing::StartsWith(data_home().path().string()));
  EXPECT_EQ(call("open_conversion_log"), Reply(std::unexpected("El log técnico todavía no existe: " + log.string())));

  auto source = dir.write("src/foto.png", PNG_BYTES);
  auto folder = dir / "salida";
  // The second source does not exist. That counts as a failure in the summary and not as a failed
  // command, so the reply is still null.
  ASSERT_EQ(call("start_conversion", start_arguments(folder, {source, dir / "src" / "falta.png"})), Reply("null"));
  EXPECT_EQ(testing::list_names(folder), std::vector<std::string>{"foto.png"});
  auto events = channel->events();
  // An empty run sends two events; the two jobs here add two more.
  ASSERT_EQ(events.size(), 4u);
  auto summary = events.back()["data"];
  EXPECT_EQ(summary["succeeded"], 1);
  EXPECT_EQ(summary["failures"][0]["reason"], "No se encontró el archivo");
  EXPECT_EQ(summary["logPath"], log.string());

  EXPECT_EQ(call("open_conversion_log"), Reply("null"));
  EXPECT_EQ(opener->opened(), std::vector<fs::path>{log});
}

TEST_F(CommandTableTest, BadArgumentsAreRefusedBeforeTheRunStarts) {
  // Serves as a marker: still set at the end, it shows that no refused start reset it.
  state.cancel_flag->store(true);
  auto folder = dir / "salida";
  struct Case {
    std::string arguments;
    std::string starts_with;
  };
  // The first two cases have no usable request. The others have a good one and fail on the
  // channel: a text without the prefix, an id that resolves to nothing, a stray character after
  // the id, and no reference at all.
  const Case cases[] = {
      {"{}", "invalid args `request` for command `start_conversion`: "},
      {R"({"request":{"jobs":[]},"onEvent":"__CHANNEL__:7"})", "invalid args `request` for command `start_conversion`: "},
      {start_arguments(folder, {}, "canal"), "invalid args `onEvent` for command `start_conversion`: "},
      {start_arguments(folder, {}, "__CHANNEL__:99"), "invalid args `onEvent` for command `start_conversion`: "},
      {start_arguments(folder, {}, "__CHANNEL__:7x"), "invalid args `onEvent` for command `start_conversion`: "},
      {without_on_event(start_arguments(folder, {})), "invalid args `onEvent` for command `start_conversion`: "},
  };
  for (const auto& c : cases) {
    auto reply = call("start_conversion", c.arguments);
    ASSERT_TRUE(reply && !reply->has_value()) << c.arguments;
    // Only the beginning is compared; it names the argument and the command at fault.
    EXPECT_THAT(reply->error(), ::testing::StartsWith(c.starts_with));
  }
  // A refusal must leave no trace: no output folder, no change of the flag, no message on the
  // channel.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(state.cancel_flag->load());
  EXPECT_TRUE(channel->messages().empty());
}

TEST_F(CommandTableTest, AFaultInsideTheTaskBecomesTheTaskRunnersText) {
  auto reply = call("start_conversion", start_arguments(dir / "salida", {}, "__CHANNEL__:8"));
  ASSERT_TRUE(reply && !reply->has_value());
  // The exception's text appears as a quoted string, so its own quotes come out with a backslash.
  EXPECT_EQ(reply->error(), "La tarea start_conversion terminó con una falla interna: \"canal \\\"roto\\\"\"");
}

TEST_F(CommandTableTest, ScanAndConflictCommandsAnswerThroughTheTable) {
  auto photo = dir.write("fotos/foto.jpg", "\xFF\xD8\xFF");
  auto scan = call("scan_paths", json{{"paths", {(dir / "fotos").string()}}}.dump());
  ASSERT_TRUE(scan && scan->has_value()) << (scan ? scan->error() : "");
  auto result = json::parse(**scan);
  ASSERT_EQ(result["items"].size(), 1u);
  EXPECT_EQ(result["items"][0]["name"], "foto.jpg");
  EXPECT_EQ(result["items"][0]["kind"], "image");

  auto out = dir / "salida";
  fs::create_directory(out);
  dir.write("salida/foto.png", "old");
  // The scanned item goes back unchanged, so this also checks that one command can read what the
  // other writes. Its target, foto.jpg as PNG, is the foto.png placed in the output folder above.
  json job = {{"item", result["items"][0]}, {"targetFormat", "png"}, {"preset", "lossless"}};
  auto conflicts = call("check_conflicts", json{{"jobs", {job}}, {"outputDir", out.string()}}.dump());
  ASSERT_TRUE(conflicts && conflicts->has_value()) << (conflicts ? conflicts->error() : "");
  // One conflict, as an array with a single record that points back to the item by its id.
  EXPECT_EQ(json::parse(**conflicts),
            (json{{{"itemId", result["items"][0]["id"]}, {"existingPath", (out / "foto.png").string()}}}));

  auto refused = call("scan_paths", "{}");
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_THAT(refused->error(), ::testing::StartsWith("invalid args `paths` for command `scan_paths`: "));
  (void)photo;
}

}  // namespace
}  // namespace velmarind::app
