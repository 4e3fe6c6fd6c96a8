/*
 * Carries a list of jobs from the page's request to the "finished" event. start_conversion takes
 * the run slot, prepares the shared state and sends "started"; run_conversion_batch then fills in
 * what the context lacks, builds the pool and lets its threads call process_job on the jobs. The
 * threads share one BatchRun, with atomics for the counts and a mutex for each of its two lists.
 * The summary is built from it once the pool has gone through the list, and the slot is freed
 * before the summary is sent.
 */
#include "commands/convert.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "commands/conversion_log.hpp"
#include "commands/folder_check.hpp"
#include "commands/system.hpp"
#include "commands/worker_pool.hpp"
#include "engine/convert_job.hpp"
#include "engine/memory_budget.hpp"
#include "engine/output_names.hpp"
#include "platform/system_info.hpp"

namespace velmarind::commands {

namespace {

// A float-to-unsigned conversion that truncates and saturates, with NaN as 0.
template <class Unsigned, class Float>
Unsigned saturating_cast(Float value) {
  // NaN needs its own test because it compares false with everything and would slip past both
  // range checks. Casting a value outside the target's range is undefined behaviour, hence the
  // limits before the cast.
  if (std::isnan(value) || value <= 0) return 0;
  // 2^bits is exact in the floating type; everything from it up saturates.
  constexpr Float limit = static_cast<Float>(std::numeric_limits<Unsigned>::max() / 2 + 1) * 2;
  if (value >= limit) return std::numeric_limits<Unsigned>::max();
  return static_cast<Unsigned>(value);
}

// Accepts a null channel and drops send errors, so a page that can no longer be reached does not
// stop the jobs.
void send_ignoring_errors(Channel* channel, const ConversionEvent& event) {
  if (channel != nullptr) (void)send_conversion_event(*channel, event);
}

}  // namespace

// With 8 processors: turbo 8, balanced 6 (6.4 truncated), efficient 4, anything else 7. With 1
// processor the last three come to 0 and are raised to 1.
std::uint32_t thread_profile_worker_count(std::string_view threadProfile, std::uint32_t processors) {
  const std::uint32_t n = processors == 0 ? 1 : processors;
  std::uint32_t count;
  if (threadProfile == "turbo") {
    count = n;
  } else if (threadProfile == "balanced") {
    count = saturating_cast<std::uint32_t>(static_cast<float>(n) * 0.8F);
  } else if (threadProfile == "efficient") {
    count = n / 2;
  } else {
    count = n - 1;
  }
  return count == 0 ? 1 : count;
}

std::string failure_reason(const engine::ConversionError& error) {
  // The kind's number is the index, so the enumerators and FAILURE_REASONS must keep the same
  // order and length. Only Failed's text has a placeholder; its payload goes in as an argument, so
  // braces inside it are printed as they are.
  auto reason = FAILURE_REASONS[static_cast<std::size_t>(error.kind())];
  if (error.kind() == engine::ConversionError::Kind::Failed) return fmt::format(fmt::runtime(reason), error.text());
  return std::string(reason);
}

// done should be at least 1, which process_job ensures by counting its own job first. Example: 10
// s for 4 of 10 jobs is 2.5 s each, so 6 left give 15. A negative elapsed time counts as 0, and
// done beyond total leaves 0 jobs.
std::uint64_t eta_seconds(std::chrono::nanoseconds elapsed, std::uint64_t done, std::uint64_t total) {
  const auto nanos = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  const double seconds =
      static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
  const double per_job = seconds / static_cast<double>(done);
  const double left = static_cast<double>(total >= done ? total - done : 0) * per_job;
  return saturating_cast<std::uint64_t>(left);
}

std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed) {
  const auto nanos = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  // Truncates: 1,234,567,890 ns gives 1 × 1000 + 234 = 1234 ms.
  return nanos / 1'000'000'000 * 1000 + nanos % 1'000'000'000 / 1'000'000;
}

void process_job(const engine::JobSpec& job, BatchRun& run) {
  // Looked at once, before the work: a Cancel that comes later does not stop this job here. A job
  // passed over touches no counter and sends no event, so done then stays below total.
  if (run.cancel.load()) return;
  run.counters.activeThreads.fetch_add(1);
  auto outcome = run.convert(job, run.outputDir, run.policy);
  if (!outcome) {
    // The log lock is let go before the failures lock is taken.
    (void)append_conversion_log(run.log_lock, run.logPath, job, run.outputDir, outcome.error());
    std::lock_guard lock(run.failures_lock);
    run.failures.push_back({job.item.id, job.item.name, failure_reason(outcome.error())});
  } else if (const auto* skipped = std::get_if<engine::Skipped>(&*outcome)) {
    run.counters.skipped.fetch_add(1);
    if (!skipped->notes.empty()) {
      std::lock_guard lock(run.notices_lock);
      for (const auto& note : skipped->notes) run.notices.push_back({job.item.id, job.item.name, note});
    }
  } else {
    const auto& converted = std::get<engine::Converted>(*outcome);
    run.counters.succeeded.fetch_add(1);
    run.counters.bytesSaved.fetch_add(converted.bytesSaved);
    // Counted on top of succeeded, not instead of it.
    if (!converted.reencoded) run.counters.passthrough.fetch_add(1);
    if (!converted.notes.empty()) {
      std::lock_guard lock(run.notices_lock);
      for (const auto& note : converted.notes) run.notices.push_back({job.item.id, job.item.name, note});
    }
  }
  // Decrement first: the update tells how many jobs still run after this one.
  const std::uint64_t active = run.counters.activeThreads.fetch_sub(1) - 1;
  // Failed and skipped jobs count as done too. The addition gives each job its own number, but no
  // lock covers the send, so the event with done 3 may go out after the one with done 4.
  const std::uint64_t done = run.counters.done.fetch_add(1) + 1;
  const auto eta = eta_seconds(run.clock() - run.start, done, run.total);
  send_ignoring_errors(&run.channel, ProgressUpdate{done, run.total, active, eta});
}

void RunSlot::Ticket::release() {
  // An empty slot_ means already released or moved from. run_conversion_batch releases by hand and
  // the destructor does so again, so the second call must do nothing.
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->lock_);
    slot_->taken_ = false;
  }
  // Outside the lock's scope, because this may be the last owner: the mutex must be unlocked
  // before the slot is destroyed with it.
  slot_.reset();
}

std::shared_ptr<std::atomic<bool>> RunCancels::flag_for_new_start() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(lock_);
  // The list holds weak pointers, so a flag lives as long as its run; dropping the expired ones
  // here keeps the list from growing with every start.
  std::erase_if(flags_, [](const auto& held) { return held.expired(); });
  flags_.push_back(flag);
  return flag;
}

void RunCancels::cancel_all() {
  std::lock_guard lock(lock_);
  for (const auto& held : flags_) {
    if (auto flag = held.lock()) flag->store(true);
  }
}

std::optional<RunSlot::Ticket> RunSlot::try_take() {
  std::lock_guard lock(lock_);
  if (taken_) return std::nullopt;
  taken_ = true;
  // The slot must be owned by a shared_ptr for this to work; the ticket's share then keeps it
  // alive until released.
  return Ticket(shared_from_this());
}

std::expected<void, std::string> run_conversion_batch(RunContext run) {
  auto claims = run.claims ? run.claims : std::make_shared<engine::ClaimedOutputPaths>();
  auto engine_state = run.engine ? run.engine : std::make_shared<engine::EngineState>();
  auto log_lock = run.log_lock ? run.log_lock : std::make_shared<ConversionLogLock>();
  // The default captures claims and engine_state by value, so it holds its own share of both.
  const JobConverter convert =
      run.seams.convert ? run.seams.convert
                        : JobConverter([claims, engine_state](const engine::JobSpec& job,
                                                              const std::filesystem::path& folder,
                                                              engine::ConflictPolicy policy) {
                            return engine::convert_job(job, folder, policy, *claims, *engine_state);
                          });
  const MonotonicClock clock = run.seams.clock ? run.seams.clock : MonotonicClock(std::chrono::steady_clock::now);
  const auto start = clock();
  // The pictures of this run share a part of what the machine has free now.
  engine_state->memory.set_capacity(engine::memory_budget_for(platform::available_memory_bytes()));

  // The slot's ticket is inside run, so returning here frees it as well.
  auto pool = WorkerPool::create(run.workerCount);
  if (!pool) return std::unexpected(std::move(pool.error()));

  // Holds references to run and to the locals above, so these must outlive the pool's work.
  // run.cancel and run.channel must be set. The five empty braces are the counters, then each lock
  // with its list.
  BatchRun batch{run.outputDir, run.policy, *run.cancel, run.logPath, *log_lock, start, run.total, *run.channel,
                 convert, clock, {}, {}, {}, {}, {}};
  (*pool)->for_each_index(run.jobs.size(), [&](std::size_t index) { process_job(run.jobs[index], batch); });

  RunSummary summary;
  {
    std::lock_guard lock(batch.failures_lock);
    // The entries stand in the order the jobs ended, not in the order of the list.
    summary.failures = std::move(batch.failures);
  }
  {
    std::lock_guard lock(batch.notices_lock);
    summary.notices = std::move(batch.notices);
  }
  // After a Cancel, succeeded, skipped and the failures can add up to less than total; the summary
  // is sent all the same.
  summary.succeeded = batch.counters.succeeded.load();
  summary.skipped = batch.counters.skipped.load();
  summary.passthrough = batch.counters.passthrough.load();
  summary.elapsedMs = elapsed_milliseconds(clock() - start);
  summary.bytesSaved = batch.counters.bytesSaved.load();
  summary.outputDir = run.outputDir;
  summary.logPath = run.logPath;
  // Every job has ended: a page that starts again on "finished" is not refused.
  if (run.ticket) run.ticket->release();
  send_ignoring_errors(run.channel.get(), summary);
  pool->reset();
  return {};
}

std::expected<void, std::string> start_conversion(ConvertRequest request, std::shared_ptr<Channel> onEvent,
                                                  const ConversionSharedState& state, RunSeams seams) {
  // Taken before anything shared is touched, since start_run would otherwise empty the claimed
  // names of a run still going on. As a local, the ticket also frees the slot on the early return
  // below.
  auto ticket = state.run_slot->try_take();
  if (!ticket) return std::unexpected(std::string(RUN_IN_PROGRESS_TEXT));
  const auto workers = thread_profile_worker_count(request.threadProfile, platform::logical_processor_count());
  if (auto checked = check_output_folder(request.outputDir); !checked) return std::unexpected(checked.error());
  state.remember_output_directory(request.outputDir);
  auto logPath = build_conversion_log_path();
  state.claims->start_run(request.jobs);
  // Swapped before "started" is sent, so that this event already goes through the watch's channel.
  if (state.watch) onEvent = state.watch->begin(std::move(onEvent));

  // Read before request.jobs is moved into the context below.
  const std::uint64_t total = request.jobs.size();
  send_ignoring_errors(onEvent.get(), RunStart{total, workers});
  return run_conversion_batch(RunContext{std::move(request.jobs), std::move(request.outputDir), std::move(logPath),
                                         state.cancel, std::move(onEvent), workers, total, request.conflictPolicy,
                                         std::move(seams), state.claims, std::move(ticket), state.engine,
                                         state.log_lock});
}

}  // namespace velmarind::commands
