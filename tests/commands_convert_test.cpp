/*
 * Exercises batch conversion in layers: first the pure sums and user texts, then
 * run_conversion_batch, then start_conversion, which checks a request before running it. Batch
 * tests build a RunContext from the fixture, move it into the run and afterwards read the JSON
 * events kept by the shared channel, the log and the output folder. The cancel flag is shared too,
 * so a test can stop a run from outside or from inside a job. Seams replace the converter or the
 * clock where a test needs fixed answers, exact times or threads that meet at a chosen point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <cerrno>
#include <fstream>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include "commands/convert.hpp"
#include "commands/system.hpp"
#include "engine/convert_job.hpp"
#include "engine/target_format.hpp"
#include "engine/output_names.hpp"
#include "platform/system_info.hpp"
#include "support/command_doubles.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::commands {
namespace {

namespace fs = std::filesystem;
using engine::ConversionError;
using engine::Converted;
using engine::JobOutcome;
using engine::JobSpec;
using nlohmann::json;
using testing::RecordingChannel;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view PNG_BYTES = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0";

// The id is built from the file name alone, so "src/a.png" gives "id-a.png". Tests look jobs up by
// that id, and two sources with the same name in different folders share it.
JobSpec job_for(const fs::path& source, std::string target = "png") {
  JobSpec job;
  job.item.id = "id-" + source.filename().string();
  job.item.path = source;
  job.item.name = source.filename().string();
  // Drops the dot, so ".png" becomes "png". Without an extension the string is empty and substr
  // must start at 0, because starting at 1 would be past its end and throw.
  job.item.ext = source.extension().string().substr(source.has_extension() ? 1 : 0);
  job.targetFormat = engine::find_target_format(target);
  return job;
}

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count and not as an exception.
std::vector<std::string> log_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- ThreadProfile ----

TEST(ThreadProfile, FollowsTheTableOfProcessorCounts) {
  struct Row {
    std::uint32_t n, turbo, balanced, efficient, other;
  };
  // Turbo takes n, balanced four fifths, efficient half and an unknown name n - 1, each rounded
  // down but never below 1. For 6 processors that is 6, 24 / 5 = 4, 3 and 5. The row for 0
  // processors must give 1 as well: n - 1 on an unsigned zero would wrap to a huge count.
  const Row rows[] = {{1, 1, 1, 1, 1},   {2, 2, 1, 1, 1},   {4, 4, 3, 2, 3},      {6, 6, 4, 3, 5},
                      {8, 8, 6, 4, 7},   {12, 12, 9, 6, 11}, {16, 16, 12, 8, 15}, {0, 1, 1, 1, 1}};
  for (const auto& row : rows) {
    EXPECT_EQ(thread_profile_worker_count("turbo", row.n), row.turbo) << row.n;
    EXPECT_EQ(thread_profile_worker_count("balanced", row.n), row.balanced) << row.n;
    EXPECT_EQ(thread_profile_worker_count("efficient", row.n), row.efficient) << row.n;
    // Profile names are matched with their exact case, so "Balanced" and "TURBO" count as unknown,
    // just like the empty name.
    for (std::string_view other : {"", "Balanced", "TURBO", "normal"}) {
      EXPECT_EQ(thread_profile_worker_count(other, row.n), row.other) << row.n << " " << other;
    }
  }
}

TEST(ThreadProfile, BalancedIsFourFifthsRoundedDownUpToTwoToTheTwenty) {
  // The largest product, 4 × 2^20, still fits 32 bits, so the expected value here is exact. ASSERT
  // stops at the first mismatch; EXPECT could print about a million of them.
  for (std::uint32_t n = 2; n <= (1u << 20); ++n) {
    ASSERT_EQ(thread_profile_worker_count("balanced", n), std::max<std::uint32_t>(1, 4 * n / 5)) << n;
  }
}

// ---- user texts and arithmetic ----

TEST(FailureReason, EachVariantHasItsText) {
  struct Case {
    ConversionError error;
    std::string reason;
  };
  // The braces in the failed text must reach the person unchanged: a reason is data and may not be
  // used as a format string. The I/O case shows that the system's own error stays out of the text
  // the person reads.
  const Case cases[] = {
      {ConversionError::missing(), "No se encontró el archivo"},
      {ConversionError::corrupt(), "Archivo dañado"},
      {ConversionError::protected_source(), "Archivo protegido"},
      {ConversionError::unsupported(), "Formato no compatible"},
      {ConversionError::no_audio(), "No tiene pista de audio"},
      {ConversionError::engine_missing(), "Falta un componente de la app. Reinstalala"},
      {ConversionError::failed("la imagen es demasiado grande {}"), "Falló la conversión: la imagen es demasiado grande {}"},
      {ConversionError::io(platform::SystemError::from_errno(ENOSPC)), "No se pudo escribir en la carpeta de destino"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_reason(c.error), c.reason);
}

// The estimate is the mean time per finished job times the jobs left: 2500 ms for 1 of 10 gives
// 2.5 s × 9 = 22.5, cut to 22. With nothing left it is 0. A product too large for 64 bits stays at
// the maximum and does not wrap round to a small number.
TEST(EtaSeconds, DividesFirstThenMultipliesAndTruncates) {
  EXPECT_EQ(eta_seconds(2500ms, 1, 10), 22u);
  EXPECT_EQ(eta_seconds(2500ms, 10, 10), 0u);
  EXPECT_EQ(eta_seconds(0ns, 1, 10), 0u);
  EXPECT_EQ(eta_seconds(1ns, 1, 3), 0u);
  EXPECT_EQ(eta_seconds(std::chrono::hours(1'000'000), 1, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

// One nanosecond short of a millisecond still counts as 0. A negative duration also gives 0, since
// converting it to the unsigned result would otherwise make it enormous.
TEST(ElapsedMilliseconds, CountsWholeMillisecondsRoundedDown) {
  EXPECT_EQ(elapsed_milliseconds(0ns), 0u);
  EXPECT_EQ(elapsed_milliseconds(999'999ns), 0u);
  EXPECT_EQ(elapsed_milliseconds(27'500'000'001ns), 27500u);
  EXPECT_EQ(elapsed_milliseconds(-5ms), 0u);
}

// ---- the batch ----

class BatchTest : public ::testing::Test {
 protected:
  // Builds a run around the fixture's own channel and cancel flag. Both are shared pointers, so a
  // test can still set the flag and read the events after the context has been moved into the run.
  // The output folder is only named here; tests that convert real files create it themselves.
  RunContext context(std::vector<JobSpec> jobs, std::uint32_t workers, RunSeams seams = {}) {
    RunContext run;
    // The count has to be taken before the jobs are moved on the next line, since the size of a
    // moved-from vector can't be relied on.
    run.total = jobs.size();
    run.jobs = std::move(jobs);
    run.outputDir = out;
    run.logPath = log;
    run.cancel = cancel;
    run.channel = channel;
    run.workerCount = workers;
    run.policy = engine::ConflictPolicy::Rename;
    run.seams = std::move(seams);
    return run;
  }

  // Keeps the order in which the channel recorded the updates. With several workers that need not
  // be the order of the job list.
  std::vector<json> progress() const {
    std::vector<json> updates;
    for (const auto& event : channel->events()) {
      if (event["event"] == "progress") updates.push_back(event["data"]);
    }
    return updates;
  }

  // Checks that "finished" is the last event sent and returns its data. ASSERT macros can't be
  // used in a function that returns a value, so an empty list is reported with EXPECT and then
  // left early, before back() would read from an empty vector.
  json finished() const {
    auto events = channel->events();
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    EXPECT_EQ(events.back()["event"], "finished");
    return events.back()["data"];
  }

  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of their declaration.
  TempDir dir;
  fs::path out = dir / "salida";
  fs::path log = dir / "logs" / "conversion.log";
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

// A converter that answers from a table by item id.
JobConverter answers(std::map<std::string, std::expected<JobOutcome, ConversionError>> table) {
  // The captured table is const inside this lambda, so the lookup uses at(). An id that is not in
  // the table throws out_of_range and so acts as a fault in the job, not as a conversion failure.
  return [table = std::move(table)](const JobSpec& job, const fs::path&, engine::ConflictPolicy) {
    return table.at(job.item.id);
  };
}

// One job for each way to end: a.png is already in the target format and is copied, b.png finds
// its name taken and is skipped under the Skip policy, and falta.png does not exist. The copy
// counts both as succeeded and as passthrough, and being the same size it saves 0 bytes.
TEST_F(BatchTest, RealJobsAreCountedAndTheMissingOneIsLogged) {
  fs::create_directories(out);
  auto copied = dir.write("src/a.png", PNG_BYTES);
  auto existing = dir.write("src/b.png", PNG_BYTES);
  dir.write("salida/b.png", "ya estaba");
  auto run = context({job_for(copied), job_for(existing), job_for(dir / "src" / "falta.png")}, 2);
  run.policy = engine::ConflictPolicy::Skip;
  ASSERT_TRUE(run_conversion_batch(std::move(run)).has_value());

  auto summary = finished();
  EXPECT_EQ(summary["succeeded"], 1);
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["passthrough"], 1);
  EXPECT_EQ(summary["bytesSaved"], 0);
  EXPECT_EQ(summary["failures"],
            json::parse(R"([{"itemId":"id-falta.png","name":"falta.png","reason":"No se encontró el archivo"}])"));
  EXPECT_EQ(summary["notices"], json::array());
  EXPECT_EQ(summary["outputDir"], out.string());
  EXPECT_EQ(summary["logPath"], log.string());
  EXPECT_EQ(testing::read_bytes(out / "a.png").size(), PNG_BYTES.size());

  auto updates = progress();
  ASSERT_EQ(updates.size(), 3u);
  // Two workers may report in either order, so the values of done are compared as a set. Skipped
  // and failed jobs advance the count as well, which is why it reaches 3.
  std::set<std::uint64_t> done;
  for (const auto& update : updates) {
    EXPECT_EQ(update["total"], 3);
    EXPECT_TRUE(update["etaSeconds"].is_number_unsigned());
    done.insert(update["done"].get<std::uint64_t>());
  }
  EXPECT_EQ(done, (std::set<std::uint64_t>{1, 2, 3}));

  // Only the failure leaves a line; the copy and the skip write nothing to the log.
  auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" | target=\"png\" | detail=Missing"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("| source=\"" + (dir / "src" / "falta.png").string() + "\" |"));
}

// The person reads the failure's own text; the log holds it and, beside
// it, what the reader said broke.
TEST_F(BatchTest, ADamagedFileIsLoggedWithTheReadersReason) {
  fs::create_directories(out);
  // The length is given because the text contains NUL characters. Built from the bare literal, the
  // string would end after its first three characters.
  const std::string header_only("II*\0\x08\0\0\0", 8);
  auto damaged = dir.write("src/roto.tif", header_only);
  ASSERT_TRUE(run_conversion_batch(context({job_for(damaged)}, 1)).has_value());
  auto summary = finished();
  ASSERT_EQ(summary["failures"].size(), 1u);
  EXPECT_EQ(summary["failures"][0]["reason"], "Archivo dañado");
  auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(".* \\| detail=Corrupt \\| reason=\"[^\"]*TIFF[^\"]*\""));
}

// A full home disk: neither the log nor the standard error stream takes a
// line. The run goes on, every good file is written and "finished" comes.
TEST_F(BatchTest, WithTheLogAndTheStandardErrorBothUnwritableTheRunFinishesWhole) {
  fs::create_directories(out);
  // A plain file sits where the log's folder belongs, so the folder can't be created and the log
  // can't be opened.
  dir.write("logs", "un archivo donde iría la carpeta del log");
  std::vector<JobSpec> jobs;
  for (int i = 0; i < 40; ++i) {
    // Jobs 3, 13, 23 and 33 point to files that don't exist. That leaves 36 good files and 4
    // failures, each of which tries to write a log line.
    jobs.push_back(i % 10 == 3 ? job_for(dir / "src" / fmt::format("falta-{}.png", i))
                               : job_for(dir.write(fmt::format("src/{}.png", i), PNG_BYTES)));
  }
  // The redirection holds for the whole process, the test framework's own output included. The
  // original stream is therefore kept, and put back before the result of the run is checked. On
  // Linux every write to /dev/full fails with "no space left".
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ::dup2(full, STDERR_FILENO);
  auto ran = run_conversion_batch(context(std::move(jobs), 4));
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(full);

  ASSERT_TRUE(ran.has_value()) << ran.error();
  auto summary = finished();
  EXPECT_EQ(summary["succeeded"], 36);
  EXPECT_EQ(summary["failures"].size(), 4u);
  EXPECT_EQ(testing::list_names(out).size(), 36u) << "no good file dropped";
}

// A data folder whose name is not UTF-8 (Latin-1 "datos-josé"): "finished"
// shows it with a replacement character, and the real file is the one
// logged to and opened.
TEST_F(BatchTest, ALogPathThatIsNotUtf8StillFinishesAndOpensTheRealFile) {
  fs::create_directories(out);
  const fs::path data = dir / "datos-jos\xE9";
  const fs::path real_log = data / "Velmarind" / "conversion.log";
  // The missing file is there to cause a failure, since without one there would be no log line to
  // look for under the real path.
  auto run = context({job_for(dir.write("src/a.png", PNG_BYTES)), job_for(dir / "src" / "falta.png")}, 2);
  run.logPath = real_log;
  ASSERT_TRUE(run_conversion_batch(std::move(run)).has_value());

  auto summary = finished();
  EXPECT_EQ(summary["succeeded"], 1);
  // JSON text has to be valid UTF-8, so the single byte E9 is shown as U+FFFD. The shown path
  // therefore no longer names the folder on disk, and opening the log has to start from the
  // original path.
  EXPECT_EQ(summary["logPath"], (dir / "datos-jos\uFFFD" / "Velmarind" / "conversion.log").string());
  EXPECT_EQ(log_lines(real_log).size(), 1u);
  testing::RecordingOpener opener;
  ASSERT_TRUE(open_conversion_log(real_log, opener).has_value());
  EXPECT_EQ(opener.opened(), std::vector<fs::path>{real_log});
}

// The converter never touches the disk here, so the /in paths need not exist. A single worker
// makes the order of notices, failures and log lines follow the job list.
TEST_F(BatchTest, NoticesFailuresAndNegativeSavingsAreRecordedInOrder) {
  std::vector<JobSpec> jobs = {job_for("/in/uno.png"), job_for("/in/dos.png"), job_for("/in/tres.png"),
                               job_for("/in/cuatro.png")};
  // The first two jobs add -500 and 200 to bytesSaved, giving -300: an output larger than its
  // source lowers the total. Only the first has the flag that counts as passthrough. The empty
  // second seam leaves the run on its usual clock.
  auto run = context(jobs, 1,
                     {answers({{"id-uno.png", Converted{{"primera nota", "segunda nota"}, -500, true}},
                               {"id-dos.png", Converted{{}, 200, false}},
                               {"id-tres.png", std::unexpected(ConversionError::failed("la imagen es demasiado grande"))},
                               {"id-cuatro.png",
                                std::unexpected(ConversionError::io(platform::SystemError::from_errno(ENOSPC)))}}),
                      {}});
  ASSERT_TRUE(run_conversion_batch(std::move(run)).has_value());

  auto summary = finished();
  EXPECT_EQ(summary["succeeded"], 2);
  EXPECT_EQ(summary["passthrough"], 1);
  EXPECT_EQ(summary["bytesSaved"], -300);
  EXPECT_EQ(summary["notices"], json::parse(R"([
      {"itemId":"id-uno.png","name":"uno.png","message":"primera nota"},
      {"itemId":"id-uno.png","name":"uno.png","message":"segunda nota"}])"));
  EXPECT_EQ(summary["failures"], json::parse(R"([
      {"itemId":"id-tres.png","name":"tres.png","reason":"Falló la conversión: la imagen es demasiado grande"},
      {"itemId":"id-cuatro.png","name":"cuatro.png","reason":"No se pudo escribir en la carpeta de destino"}])"));

  auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("detail=Failed(\"la imagen es demasiado grande\")"));
  EXPECT_THAT(lines[1],
              ::testing::EndsWith("detail=Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })"));
  // One thread: every update is the only job running, and done rises.
  auto updates = progress();
  ASSERT_EQ(updates.size(), 4u);
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["done"], i + 1);
    // The job being reported is no longer counted as active, so a lone worker shows 0 in each
    // update.
    EXPECT_EQ(updates[i]["activeThreads"], 0);
  }
}

TEST_F(BatchTest, ACancelBeforeAnyJobLeavesOnlyAnEmptyFinish) {
  cancel->store(true);
  // Atomic because two workers could call the converter at the same time.
  std::atomic<int> calls{0};
  auto run = context({job_for("/in/a.png"), job_for("/in/b.png"), job_for("/in/c.png")}, 2,
                     {[&](const JobSpec&, const fs::path&, engine::ConflictPolicy) -> std::expected<JobOutcome, ConversionError> {
                        calls.fetch_add(1);
                        return Converted{};
                      },
                      {}});
  ASSERT_TRUE(run_conversion_batch(std::move(run)).has_value());
  EXPECT_EQ(calls.load(), 0);
  // Cancelled jobs send no progress, yet "finished" still arrives so the listener learns that the
  // run is over. The "started" event is not part of the batch; start_conversion sends it.
  EXPECT_EQ(channel->names(), std::vector<std::string>{"finished"});
  auto summary = finished();
  for (const char* count : {"succeeded", "skipped", "passthrough", "bytesSaved"}) EXPECT_EQ(summary[count], 0);
  EXPECT_EQ(summary["failures"], json::array());
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(BatchTest, ACancelDuringTheRunLetsTheRunningJobFinishAndPassesOverTheRest) {
  std::vector<JobSpec> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(job_for("/in/" + std::to_string(i) + ".png"));
  auto run = context(jobs, 1,
                     {[&](const JobSpec& job, const fs::path&, engine::ConflictPolicy) -> std::expected<JobOutcome, ConversionError> {
                        // The flag goes up while job 1 is running. That job still completes and is
                        // counted, and jobs 2 to 4 are never begun: done stops at 2 of 5, and the
                        // bytes saved are 2 × 10 = 20.
                        if (job.item.id == "id-1.png") cancel->store(true);
                        return Converted{{}, 10, true};
                      },
                      {}});
  ASSERT_TRUE(run_conversion_batch(std::move(run)).has_value());
  EXPECT_EQ(channel->names(), (std::vector<std::string>{"progress", "progress", "finished"}));
  auto updates = progress();
  EXPECT_EQ(updates.back()["done"], 2);
  EXPECT_EQ(updates.back()["total"], 5);
  EXPECT_EQ(finished()["succeeded"], 2);
  EXPECT_EQ(finished()["bytesSaved"], 20);
}

TEST_F(BatchTest, AnEmptyRunStillFinishes) {
  ASSERT_TRUE(run_conversion_batch(context({}, 3)).has_value());
  // The message is compared as text, which fixes the order of the keys too. The elapsed time comes
  // from the real clock, so it is read back from the event. The paths go through dump() to get the
  // same quoting and escaping as in the message.
  EXPECT_EQ(channel->messages(),
            std::vector<std::string>{"{\"event\":\"finished\",\"data\":{\"succeeded\":0,\"skipped\":0,\"failures\":[],"
                                     "\"notices\":[],\"passthrough\":0,\"elapsedMs\":" +
                                     std::to_string(finished()["elapsedMs"].get<std::uint64_t>()) +
                                     ",\"bytesSaved\":0,\"outputDir\":" + json(out.string()).dump() +
                                     ",\"logPath\":" + json(log.string()).dump() + "}}"});
}

TEST_F(BatchTest, TheEtaAndTheElapsedTimeFollowTheClock) {
  // Every reading of the clock is 2.5 s after the one before.
  auto readings = std::make_shared<std::atomic<int>>(0);
  const auto origin = std::chrono::steady_clock::time_point{} + 1000h;
  // The counter sits behind a shared pointer so that copies of the clock go on counting together.
  // The figures below need one reading at the start, one after each job and one at the end; an
  // extra call anywhere in the run would shift them.
  MonotonicClock clock = [readings, origin] { return origin + readings->fetch_add(1) * 2500ms; };
  std::vector<JobSpec> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back(job_for("/in/" + std::to_string(i) + ".png"));
  // The job list is passed by copy on purpose. The table of answers is built from the same list
  // within this call, and C++ does not fix the order of arguments, so a move could leave the table
  // empty.
  ASSERT_TRUE(run_conversion_batch(context(jobs, 1, {answers([&] {
                                                       std::map<std::string, std::expected<JobOutcome, ConversionError>> t;
                                                       for (const auto& job : jobs) t[job.item.id] = Converted{};
                                                       return t;
                                                     }()),
                                                     clock}))
                  .has_value());
  auto updates = progress();
  ASSERT_EQ(updates.size(), 10u);
  EXPECT_EQ(updates.front()["etaSeconds"], 22);  // 9 × 2.5 s
  // After the second job 5 s have passed for 2 jobs. The mean is still 2.5 s, now with 8 jobs
  // left.
  EXPECT_EQ(updates[1]["etaSeconds"], 20);       // 8 × 2.5 s
  EXPECT_EQ(updates.back()["etaSeconds"], 0);
  EXPECT_EQ(finished()["elapsedMs"], 27500);  // the eleventh reading
}

TEST_F(BatchTest, TwoJobsFailingTogetherWriteTwoWholeLines) {
  // Each job waits until the other is running too, so both failures reach the log at nearly the
  // same moment. The batch really has to use two threads: with one, the first job would wait
  // forever.
  std::latch together(2);
  auto run = context({job_for("/in/a.png"), job_for("/in/b.png")}, 2,
                     {[&](const JobSpec&, const fs::path&, engine::ConflictPolicy) -> std::expected<JobOutcome, ConversionError> {
                        together.arrive_and_wait();
                        // Lines of over 10,000 characters make it likelier that a log written in
                        // pieces would mix the two. Each line must still end with its own closing
                        // quote and bracket.
                        return std::unexpected(ConversionError::failed(std::string(10000, 'q')));
                      },
                      {}});
  ASSERT_TRUE(run_conversion_batch(std::move(run)).has_value());
  auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::EndsWith("q\")"));
  EXPECT_EQ(finished()["failures"].size(), 2u);
}

// An exception is not a conversion failure. It leaves the worker, comes out of
// run_conversion_batch in the caller's thread and ends the run, with no progress event and no
// "finished".
TEST_F(BatchTest, AFaultInAJobEndsTheRunWithoutFinished) {
  auto run = context({job_for("/in/a.png"), job_for("/in/b.png")}, 1,
                     {[&](const JobSpec& job, const fs::path&, engine::ConflictPolicy) -> std::expected<JobOutcome, ConversionError> {
                        if (job.item.id == "id-a.png") throw std::runtime_error("se rompió");
                        return Converted{};
                      },
                      {}});
  EXPECT_THROW((void)run_conversion_batch(std::move(run)), std::runtime_error);
  EXPECT_TRUE(channel->messages().empty());
}

// ---- the set-up ----

// A picture of one colour, so that whose output a file holds can be told.
std::string plain_png(std::uint8_t red) {
  auto png = testing::encode_png(testing::two_halves(4, 4, {red, 0, 0}, {red, 0, 0}));
  return {png.begin(), png.end()};
}

// The sources lie in the output folder itself, so under Overwrite the name foto.png wanted by
// foto.jpg belongs to another source. The ten jobs end as 1 converted, 8 PNGs passed over and 1
// failed GIF.
TEST_F(BatchTest, OverwriteIntoTheSourcesOwnFolderNeverReplacesASource) {
  // One worker and the job list's order: foto.jpg's output is due before
  // foto.png has been read, and otra.webp's before otra.png.
  std::vector<JobSpec> jobs;
  auto jpeg = testing::encode_jpeg(testing::two_halves(4, 4, {0, 0, 250}, {0, 0, 250}));
  jobs.push_back(job_for(dir.write("salida/foto.jpg", std::string(jpeg.begin(), jpeg.end()))));
  jobs.push_back(job_for(dir.write("salida/foto.png", plain_png(200))));
  for (int i = 0; i < 6; ++i) jobs.push_back(job_for(dir.write(fmt::format("salida/otra{}.png", i), plain_png(10))));
  jobs.push_back(job_for(dir.write("salida/otra.gif", "GIF89a not really a picture")));
  jobs.push_back(job_for(dir.write("salida/otra.png", plain_png(100))));
  // The bytes are read before the run, as they are the only record of what each source held.
  std::map<std::string, std::vector<std::uint8_t>> originals;
  for (const auto& job : jobs) originals[job.item.name] = testing::read_bytes(job.item.path);

  ConversionSharedState state{cancel, [](const fs::path&) {}};
  auto run = context(std::move(jobs), 1);
  run.policy = engine::ConflictPolicy::Overwrite;
  // The claims get the whole job list before any job runs. An output due early can then keep clear
  // of a source that comes later in the list. It must also happen before the run is moved away.
  state.claims->start_run(run.jobs);
  run.claims = state.claims;
  ASSERT_TRUE(run_conversion_batch(std::move(run)).has_value());

  for (const auto& [name, bytes] : originals) EXPECT_EQ(testing::read_bytes(out / name), bytes) << name;
  // foto.jpg's picture under the next free number; a PNG that would only be
  // copied again beside itself is passed over, with its note.
  const auto blue = testing::read_png(out / "foto_1.png");
  ASSERT_TRUE(blue);
  // JPEG is lossy, so the blue written as 250 is checked against a lower bound and not for
  // equality.
  EXPECT_GT(blue->at(1, 1)[2], 200);
  EXPECT_FALSE(fs::exists(out / "foto_2.png"));
  EXPECT_FALSE(fs::exists(out / "otra0_1.png"));
  const auto summary = finished();
  EXPECT_EQ(summary["succeeded"], 1);
  EXPECT_EQ(summary["skipped"], 8);
  std::set<std::pair<std::string, std::string>> noted;
  for (const auto& notice : summary["notices"]) noted.emplace(notice["name"], notice["message"]);
  EXPECT_TRUE(noted.contains({"foto.jpg", std::string(engine::SOURCE_KEPT_NOTE)})) << summary.dump();
  for (const auto* name : {"foto.png", "otra0.png", "otra5.png", "otra.png"}) {
    EXPECT_TRUE(noted.contains({name, std::string(engine::UNCHANGED_COPY_NOTE)})) << name;
  }
  EXPECT_EQ(summary["failures"].size(), 1u) << "the GIF that is none fails and replaces nothing either";
}

TEST_F(BatchTest, TwoRunsIntoOneFolderKeepEveryOutput) {
  // Two programs at once: each with its own claims, sharing only the folder.
  constexpr int PER_RUN = 30;
  fs::create_directories(out);
  std::vector<std::vector<JobSpec>> runs(2);
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < PER_RUN; ++i) {
      // Both runs use the same file names, so the names collide for each i. The red values run
      // from 0 to 29 and from 100 to 129, which gives each picture its own content and lets it be
      // traced in the output folder.
      runs[r].push_back(job_for(dir.write(fmt::format("cámara{}/IMG_{:04}.png", r, i), plain_png(static_cast<std::uint8_t>(r * 100 + i)))));
    }
  }
  std::vector<std::shared_ptr<RecordingChannel>> channels = {std::make_shared<RecordingChannel>(),
                                                             std::make_shared<RecordingChannel>()};
  std::latch together(2);
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      auto run = context(runs[r], 4);
      run.channel = channels[r];
      // With separate claims neither run knows which names the other has taken, so only the folder
      // on disk can keep them apart.
      run.claims = std::make_shared<engine::ClaimedOutputPaths>();
      together.arrive_and_wait();
      EXPECT_TRUE(run_conversion_batch(std::move(run)).has_value());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& channel_of_run : channels) EXPECT_EQ(channel_of_run->events().back()["data"]["succeeded"], PER_RUN);
  const auto names = testing::list_names(out);
  EXPECT_EQ(names.size(), 2u * PER_RUN);
  std::multiset<std::vector<std::uint8_t>> contents;
  for (const auto& name : names) contents.insert(testing::read_bytes(out / name));
  for (const auto& jobs : runs) {
    // A count of 0 would mean the other run replaced this picture, and 2 that it was written
    // twice. Together with the 60 names this shows that each source has exactly one output.
    for (const auto& job : jobs) EXPECT_EQ(contents.count(testing::read_bytes(job.item.path)), 1u) << job.item.path;
  }
}

class StartTest : public BatchTest {
 protected:
  const ConversionSharedState& state() { return shared; }
  ConvertRequest request(std::vector<JobSpec> jobs, fs::path folder) {
    return ConvertRequest{std::move(jobs), std::move(folder), engine::ConflictPolicy::Rename, "turbo"};
  }
  std::vector<fs::path> remembered;
  // The callback notes each folder a start asks to have remembered. The cancel flag is the
  // fixture's own, so a test can cancel a run made through start_conversion.
  ConversionSharedState shared{cancel, [this](const fs::path& folder) { remembered.push_back(folder); }};
};

TEST_F(StartTest, AFileAsOutputFolderIsRefusedBeforeAnythingHappens) {
  auto file = dir.write("archivo", "x");
  auto started = start_conversion(request({job_for(file)}, file), channel, state());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), file.string() + " es un archivo, no una carpeta. Elegí otra carpeta de destino.");
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_TRUE(remembered.empty());
}

TEST_F(StartTest, AnEmptyOutputFolderIsRefusedLikeAFolderThatFailsTheCheck) {
  auto source = dir.write("foto.png", PNG_BYTES);
  const auto previous = fs::current_path();
  // An empty path joined with a file name points into the current folder. Running inside the
  // temporary folder makes any such stray file visible in the listing below. The old folder is
  // restored before the first ASSERT, which could leave the test early.
  fs::current_path(dir.path());
  auto started = start_conversion(request({job_for(source)}, fs::path()), channel, state());
  fs::current_path(previous);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Falta la carpeta de destino. Elegí una carpeta de destino.");
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_TRUE(remembered.empty());
  EXPECT_EQ(testing::list_names(dir.path()), std::vector<std::string>{"foto.png"}) << "nothing written where it runs";
}

TEST_F(StartTest, ASecondStartWhileARunGoesOnIsRefusedAndChangesNothing) {
  fs::create_directories(out);
  // More jobs than any thread profile gives workers here; each waits until
  // the second start has been answered.
  const int total = 2 * static_cast<int>(std::max(1u, platform::logical_processor_count())) + 2;
  std::vector<JobSpec> jobs;
  for (int i = 0; i < total; ++i) jobs.push_back(job_for(dir.write(fmt::format("src/{}.png", i), PNG_BYTES)));
  std::latch first_job_running(1);
  std::latch second_start_answered(1);
  std::atomic<int> started = 0;
  RunSeams seams;
  seams.convert = [&](const JobSpec& job, const fs::path& folder, engine::ConflictPolicy policy) {
    // Only the first job counts the latch down. It starts at 1, and lowering it past zero is
    // undefined behaviour.
    if (started.fetch_add(1) == 0) first_job_running.count_down();
    second_start_answered.wait();
    return engine::convert_job(job, folder, policy, *shared.claims, *shared.engine);
  };
  auto request_of = [&](std::vector<JobSpec> list) {
    return ConvertRequest{std::move(list), out, engine::ConflictPolicy::Rename, "efficient"};
  };
  std::thread first([&] { EXPECT_TRUE(start_conversion(request_of(jobs), channel, state(), seams).has_value()); });
  first_job_running.wait();
  // Set while the started jobs are held at the latch, so a worker finds the flag up when it looks
  // for its next job. The refused start must not reset it, or the first run would carry on with
  // the rest.
  cancel->store(true);  // the person cancels the first run
  auto other_channel = std::make_shared<RecordingChannel>();
  auto second = start_conversion(request_of({job_for(dir.write("otra/0.png", PNG_BYTES))}), other_channel, state());
  second_start_answered.count_down();
  first.join();

  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Ya hay una conversión en curso. Esperá a que termine o cancelala antes de empezar otra.");
  EXPECT_TRUE(other_channel->messages().empty());
  EXPECT_TRUE(cancel->load()) << "the first run's cancel still holds";
  EXPECT_EQ(remembered, std::vector<fs::path>{out});
  EXPECT_EQ(finished()["succeeded"], started.load()) << "the jobs at work finished";
  EXPECT_LT(started.load(), total) << "the cancelled run started no other job";
  EXPECT_EQ(testing::list_names(out).size(), static_cast<std::size_t>(started.load()));
  // Once it has finished, the next start is taken.
  cancel->store(false);
  EXPECT_TRUE(start_conversion(request_of({job_for(dir.write("otra/1.png", PNG_BYTES))}), other_channel, state()));
}

TEST_F(StartTest, ARunCreatesTheFolderClearsOldClaimsAndSendsItsEvents) {
  auto source = dir.write("src/foto.png", PNG_BYTES);
  auto folder = dir / "nueva" / "salida";
  fs::create_directories(folder);
  // A claim left over from an earlier run must not push this run to foto_1.png.
  ASSERT_TRUE(engine::reserve_output_path(*shared.claims, folder, "foto", "png",
                                          engine::ConflictPolicy::Rename));
  // Takes away "nueva" as well, so the run has to create both levels. The claim on foto.png lives
  // in memory and survives the removal, leaving only the start itself to clear it.
  fs::remove_all(dir / "nueva");

  ASSERT_TRUE(start_conversion(request({job_for(source)}, folder), channel, state()).has_value());
  EXPECT_EQ(testing::list_names(folder), std::vector<std::string>{"foto.png"});
  EXPECT_EQ(remembered, std::vector<fs::path>{folder});
  EXPECT_EQ(channel->names(), (std::vector<std::string>{"started", "progress", "finished"}));
  auto events = channel->events();
  // The thread count comes straight from the profile and is not lowered to the number of jobs: on
  // 8 processors it is 8, even for this single file.
  EXPECT_EQ(events[0]["data"], (json{{"total", 1},
                                     {"threads", thread_profile_worker_count("turbo", platform::logical_processor_count())}}));
  EXPECT_EQ(events[2]["data"]["succeeded"], 1);
  // A run made through start_conversion logs to the application's own path, not to the fixture's
  // log file.
  EXPECT_EQ(events[2]["data"]["logPath"], build_conversion_log_path().string());
}

}  // namespace
}  // namespace velmarind::commands
