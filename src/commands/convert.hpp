#pragma once
// A conversion run: its set-up (start_conversion), the batch on a worker
// pool of its own (run_conversion_batch) and the work for one job
// (process_job), with the counters and user texts they share.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/channel.hpp"
#include "commands/run_watch.hpp"
#include "commands/conversion_log.hpp"
#include "commands/events.hpp"
#include "commands/records.hpp"
#include "engine/conversion_error.hpp"
#include "engine/engine_state.hpp"
#include "engine/job.hpp"
#include "engine/output_names.hpp"

namespace velmarind::commands {

// ThreadProfile: "turbo" all processors, "balanced" 80 % of them, "efficient"
// half, any other text (compared exactly) all but one; at least 1. A
// processor count of 0 counts as 1.
std::uint32_t thread_profile_worker_count(std::string_view threadProfile, std::uint32_t processors);

// The user text of each ConversionError, in the order of its kinds; the page
// matches them by prefix. Failed's {} is its payload as it is.
inline constexpr std::array<std::string_view, 8> FAILURE_REASONS = {
    "No se encontró el archivo",
    "Archivo dañado",
    "Archivo protegido",
    "Formato no compatible",
    "No tiene pista de audio",
    "Falta un componente de la app. Reinstalala",
    "Falló la conversión: {}",
    "No se pudo escribir en la carpeta de destino",
};

std::string failure_reason(const engine::ConversionError& error);

// The engine's entry, and the monotonic clock a run measures itself by;
// tests put doubles here.
using JobConverter = std::function<std::expected<engine::JobOutcome, engine::ConversionError>(
    const engine::JobSpec&, const std::filesystem::path&, engine::ConflictPolicy)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct RunSeams {
  JobConverter convert;  // engine::convert_job when empty
  MonotonicClock clock;  // std::chrono::steady_clock when empty
};

// At most one run at a time: a second start while one runs would reset its
// cancel flag and its claimed names under it.
class RunSlot : public std::enable_shared_from_this<RunSlot> {
 public:
  // Held by the run; letting it go frees the slot.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<RunSlot> slot) : slot_(std::move(slot)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket() { release(); }
    void release();

   private:
    std::shared_ptr<RunSlot> slot_;
  };

  // None while another run holds the slot.
  std::optional<Ticket> try_take();

 private:
  std::mutex lock_;
  bool taken_ = false;
};

// The reply to a start while a run is going on.
inline constexpr std::string_view RUN_IN_PROGRESS_TEXT =
    "Ya hay una conversión en curso. Esperá a que termine o cancelala antes de empezar otra.";

// What start_conversion hands to the run; owned by the run until it ends,
// when the channel's handle is released.
struct RunContext {
  std::vector<engine::JobSpec> jobs;
  std::filesystem::path outputDir;
  std::filesystem::path logPath;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<Channel> channel;
  std::uint32_t workerCount = 1;
  std::uint64_t total = 0;
  engine::ConflictPolicy policy = engine::ConflictPolicy::Rename;
  RunSeams seams;
  // The run's names, passed to every job (a fresh set when none).
  std::shared_ptr<engine::ClaimedOutputPaths> claims;
  // Let go just before "finished", so that the next start is never refused.
  std::optional<RunSlot::Ticket> ticket;
  // The process's: what every job shares, and the log's lock (fresh ones when none).
  std::shared_ptr<engine::EngineState> engine;
  std::shared_ptr<ConversionLogLock> log_lock;
};

// Counted by single atomic operations, so pool threads never wait on each
// other to count.
struct BatchCounters {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> activeThreads{0};
  std::atomic<std::uint64_t> succeeded{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> passthrough{0};
  std::atomic<std::int64_t> bytesSaved{0};  // wraps on overflow
};

// What the pool threads of one run share.
struct BatchRun {
  const std::filesystem::path& outputDir;
  engine::ConflictPolicy policy;
  const std::atomic<bool>& cancel;
  const std::filesystem::path& logPath;
  ConversionLogLock& log_lock;
  std::chrono::steady_clock::time_point start;
  std::uint64_t total;
  Channel& channel;
  const JobConverter& convert;
  const MonotonicClock& clock;
  BatchCounters counters;
  std::mutex failures_lock;
  std::vector<ItemFailure> failures;
  std::mutex notices_lock;
  std::vector<ItemNotice> notices;
};

// Seconds left by the pace so far: elapsed ÷ done × (total − done),
// truncated and saturated to the unsigned range.
std::uint64_t eta_seconds(std::chrono::nanoseconds elapsed, std::uint64_t done, std::uint64_t total);
std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed);

// One job on a pool thread: passed over when cancelled, otherwise converted,
// counted, logged when it failed, recorded, and reported by one "progress".
void process_job(const engine::JobSpec& job, BatchRun& run);

// Runs every job on a pool of exactly workerCount threads and sends
// "finished". The error is the pool's when it cannot be built (nothing is
// sent then). An internal fault (exception) of a job escapes once the other
// pieces of the list are done, and no "finished" is sent.
std::expected<void, std::string> run_conversion_batch(RunContext run);

// The cancel flags of the starts made so far. Each start gets a fresh flag
// the moment its call arrives, before its task reads the request; a Cancel
// sets the flag of every start made before it, so that no acknowledged
// Cancel is lost however late the run gets going.
class RunCancels {
 public:
  // To be called in the order the calls arrive, with the start's call.
  std::shared_ptr<std::atomic<bool>> flag_for_new_start();
  // Ends every run whose start came before this call.
  void cancel_all();

 private:
  std::mutex lock_;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags_;  // those of ended starts expire
};

// What the command reaches of the process-wide state.
struct ConversionSharedState {
  // This start's own flag (RunCancels::flag_for_new_start).
  std::shared_ptr<std::atomic<bool>> cancel;
  // Replaces LastOutputDirectory's value under its lock.
  std::function<void(const std::filesystem::path&)> remember_output_directory;
  std::shared_ptr<engine::ClaimedOutputPaths> claims = std::make_shared<engine::ClaimedOutputPaths>();
  std::shared_ptr<RunSlot> run_slot = std::make_shared<RunSlot>();
  std::shared_ptr<engine::EngineState> engine = std::make_shared<engine::EngineState>();
  std::shared_ptr<ConversionLogLock> log_lock = std::make_shared<ConversionLogLock>();
  // Keeps the run's state for a page that comes back to it; none in tests that need none.
  std::shared_ptr<RunWatch> watch = nullptr;
};

// Refused while another run holds the slot, changing nothing. Otherwise
// checks the output folder, remembers it, empties
// the claimed output names, sends "started" and runs the batch on the
// calling thread, which must be a blocking worker. The error is the reply
// for the page; faults escape as run_conversion_batch's do.
std::expected<void, std::string> start_conversion(ConvertRequest request, std::shared_ptr<Channel> onEvent,
                                                  const ConversionSharedState& state, RunSeams seams = {});

}  // namespace velmarind::commands
