// One conversion workload through the program's own batch runner, without
// the window: the given files and folders are listed as a drop would list
// them, every item becomes a job for one target and preset, and the batch
// runs on exactly N workers. Prints the wall time, the CPU time of the
// process and of the helper programs it waited for (ffmpeg, ffprobe), and
// the peak resident memory of each.
//
//   velmarind_bench --workers N --to FORMAT --preset lossless|balanced|compact
//                   --output DIR INPUT...
//   velmarind_bench --workers N --to probe --output DIR INPUT...
//
// "--to probe" runs only the probe that every sound job starts with (the
// engine's own ffprobe run and the reading of its answer), on N workers,
// and writes nothing.
//
// Exits 1 when any job fails or is skipped, so a broken workload never
// passes for a fast one.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/convert.hpp"
#include "commands/worker_pool.hpp"
#include "commands/scan.hpp"
#include "engine/audio.hpp"
#include "engine/target_format.hpp"
#include "engine/universal/probe_file.hpp"
#include "platform/system_info.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmarind;

// Counts the run's events by name and keeps the closing summary.
class CountingChannel final : public commands::Channel {
 public:
  // Parses with exceptions turned off, so text that is not JSON comes back discarded and is
  // counted under "(unreadable)" instead of throwing into the runner. It returns success on both
  // paths, so a bad message never looks like a failed channel. The parse happens before the lock
  // is taken, which keeps senders on different threads from waiting on each other's parsing.
  std::expected<void, std::string> send(std::string json_text) override {
    auto message = nlohmann::json::parse(json_text, nullptr, false);
    std::lock_guard lock(mutex_);
    if (message.is_discarded() || !message.contains("event")) {
      ++counts_["(unreadable)"];
      return {};
    }
    const std::string name = message["event"].get<std::string>();
    ++counts_[name];
    // A later "finished" event would replace an earlier one.
    if (name == "finished") finished_ = message["data"];
    return {};
  }

  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::map<std::string, std::uint64_t> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::optional<nlohmann::json> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  // Guards both members below; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
  std::optional<nlohmann::json> finished_;
};

// Zero, empty and nullopt all mean "not given"; read_options turns down any of them before it
// returns.
struct Options {
  std::uint32_t workers = 0;
  std::string target;
  std::optional<engine::Preset> preset;
  fs::path output;
  std::vector<fs::path> inputs;
};

// Exits with 2, which sets a bad command line apart from the 1 of failed jobs. The problem is
// printed with an explicit length because a string_view need not end in a null character.
[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr,
               "velmarind_bench: %.*s\n"
               "usage: velmarind_bench --workers N --to FORMAT --preset lossless|balanced|compact "
               "--output DIR INPUT...\n",
               static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

std::optional<engine::Preset> preset_named(std::string_view name) {
  if (name == "lossless") return engine::Preset::Lossless;
  if (name == "balanced") return engine::Preset::Balanced;
  if (name == "compact") return engine::Preset::Compact;
  return std::nullopt;
}

// Options and inputs may come in any order. Inputs pile up, while a repeated option keeps its last
// value.
Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i onto the value, so the loop does not read it again as an input: in "--workers 8
    // a.wav", i goes from 1 to 2 here and the loop carries on at 3. The value is taken as it
    // stands, even when it starts with "--".
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--workers") {
      const std::string text(value());
      char* end = nullptr;
      const unsigned long n = std::strtoul(text.c_str(), &end, 10);
      // The first test catches text with no digits and the second catches a tail such as "8x". The
      // upper bound also stops "-1", which strtoul wraps to a huge unsigned number, and overflow,
      // which it reports as ULONG_MAX.
      if (end == text.c_str() || *end != '\0' || n == 0 || n > 1024) usage("--workers must be 1 to 1024");
      options.workers = static_cast<std::uint32_t>(n);
    } else if (arg == "--to") {
      options.target = value();
    } else if (arg == "--preset") {
      options.preset = preset_named(value());
      if (!options.preset) usage("unknown preset");
    } else if (arg == "--output") {
      options.output = value();
    } else if (arg.starts_with("--")) {
      usage(fmt::format("unknown option {}", arg));
    } else {
      options.inputs.emplace_back(arg);
    }
  }
  // run_probes never reads the preset; filling it in lets the one check below serve both modes.
  if (options.target == "probe" && !options.preset) options.preset = engine::Preset::Balanced;
  if (options.workers == 0 || options.target.empty() || !options.preset || options.output.empty() ||
      options.inputs.empty()) {
    usage("missing arguments");
  }
  return options;
}

// 2 s and 500000 µs give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Usage {
  double user = 0;
  double system = 0;
  // A high-water mark in KiB, as Linux reports it. It cannot be subtracted like the CPU times, so
  // the reports print the later reading alone.
  long peak_kib = 0;
};

// For RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for, and the
// peak is that of the largest one, not their sum.
Usage usage_of(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return {seconds(r.ru_utime), seconds(r.ru_stime), r.ru_maxrss};
}

// The probes alone, one per item, on a pool of exactly the workers asked.
int run_probes(const Options& options, std::vector<engine::MediaItem> items) {
  // Created before the clock starts, so setting up the pool is not part of the wall time.
  auto pool = commands::WorkerPool::create(options.workers);
  if (!pool) {
    std::fprintf(stderr, "velmarind_bench: %s\n", pool.error().c_str());
    return 1;
  }
  const engine::ToolSearch tools = engine::ToolSearch::system();
  // The callback runs on several workers at once: successes go through an atomic, failed names
  // through the mutex. Both are read without the lock once for_each_index has returned.
  std::atomic<std::uint64_t> succeeded{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  const Usage self_before = usage_of(RUSAGE_SELF);
  const Usage children_before = usage_of(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  (*pool)->for_each_index(items.size(), [&](std::size_t i) {
    auto probe = engine::universal::probe_file(tools, items[i].path);
    if (probe) {
      ++succeeded;
    } else {
      std::lock_guard lock(failures_lock);
      failures.push_back(items[i].name);
    }
  });
  // Read before the usage calls, so their cost stays out of the wall time.
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const Usage self_after = usage_of(RUSAGE_SELF);
  const Usage children_after = usage_of(RUSAGE_CHILDREN);
  for (const auto& name : failures) std::fprintf(stderr, "failed: %s\n", name.c_str());
  // User plus system time spent between the two readings: user from 1.0 to 5.0 and system from 0.5
  // to 1.5 give 5.0 s. With several workers this can exceed the wall time.
  const double cpu_self = (self_after.user - self_before.user) + (self_after.system - self_before.system);
  const double cpu_children =
      (children_after.user - children_before.user) + (children_after.system - children_before.system);
  std::printf(
      "jobs=%zu succeeded=%llu failed=%zu workers=%u wall_s=%.3f cpu_s=%.3f cpu_self_s=%.3f cpu_children_s=%.3f "
      "peak_rss_mib=%.1f children_peak_rss_mib=%.1f\n",
      items.size(), static_cast<unsigned long long>(succeeded.load()), failures.size(), options.workers, wall.count(),
      cpu_self + cpu_children, cpu_self, cpu_children, static_cast<double>(self_after.peak_kib) / 1024.0,
      static_cast<double>(children_after.peak_kib) / 1024.0);
  return succeeded == items.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(options.output, ec);
  if (ec) {
    std::fprintf(stderr, "velmarind_bench: %s: %s\n", options.output.c_str(), ec.message().c_str());
    return 2;
  }

  // Listed extensions are classified by name, so the listing opens nothing
  // and costs next to nothing beside the conversions.
  commands::ScanResult scanned = commands::run_scan(options.inputs);
  // Rejected inputs never become jobs, so they are reported but do not affect the exit status.
  for (const auto& rejected : scanned.rejected) {
    std::fprintf(stderr, "set aside: %s (%s)\n", rejected.name.c_str(), rejected.reason.c_str());
  }
  // Branches off before the lookup, so "probe" is never searched for as a format.
  if (options.target == "probe") return run_probes(options, std::move(scanned.items));
  const engine::TargetFormat* target = engine::find_target_format(options.target);
  if (target == nullptr) {
    std::fprintf(stderr, "velmarind_bench: no target named %s\n", options.target.c_str());
    return 2;
  }
  std::vector<engine::JobSpec> jobs;
  jobs.reserve(scanned.items.size());
  // Moves each item out of the scan, so scanned.items must not be read afterwards. All jobs share
  // the one target pointer.
  for (auto& item : scanned.items) jobs.push_back({std::move(item), target, *options.preset});
  if (jobs.empty()) {
    std::fprintf(stderr, "velmarind_bench: nothing to convert\n");
    return 2;
  }

  auto channel = std::make_shared<CountingChannel>();
  // The process id keeps the logs of benches running side by side apart.
  const fs::path log_path = platform::temp_folder() / fmt::format("velmarind-bench-{}.log", ::getpid());
  // Taken now because the jobs are moved into the batch below, and the exit status still needs
  // their number.
  const std::uint64_t total = jobs.size();

  const Usage self_before = usage_of(RUSAGE_SELF);
  const Usage children_before = usage_of(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  // The fields are filled by position, so their order must match RunContext. The channel is
  // shared, which lets its counts and summary be read after the run.
  auto ran = commands::run_conversion_batch(commands::RunContext{
      std::move(jobs), options.output, log_path, std::make_shared<std::atomic<bool>>(false), channel,
      options.workers, total, engine::ConflictPolicy::Overwrite, {}, nullptr, std::nullopt, nullptr, nullptr});
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const Usage self_after = usage_of(RUSAGE_SELF);
  const Usage children_after = usage_of(RUSAGE_CHILDREN);

  // Checked only after the closing readings, so no printing falls inside the measured span.
  if (!ran) {
    std::fprintf(stderr, "velmarind_bench: the batch did not start: %s\n", ran.error().c_str());
    return 1;
  }
  const auto finished = channel->finished();
  // A batch that returned without error but sent no summary has no figures to report, so it counts
  // as a failure.
  if (!finished) {
    std::fprintf(stderr, "velmarind_bench: no \"finished\" event\n");
    return 1;
  }
  const auto succeeded = (*finished)["succeeded"].get<std::uint64_t>();
  const auto skipped = (*finished)["skipped"].get<std::uint64_t>();
  const auto& failures = (*finished)["failures"];
  for (const auto& failure : failures) {
    std::fprintf(stderr, "failed: %s: %s\n", failure.value("name", "?").c_str(), failure.value("reason", "?").c_str());
  }

  const double cpu_self = (self_after.user - self_before.user) + (self_after.system - self_before.system);
  const double cpu_children =
      (children_after.user - children_before.user) + (children_after.system - children_before.system);
  std::string events;
  // Each entry starts with a space, so " finished:1" is printed from its second character; the map
  // gives the names in sorted order.
  for (const auto& [name, count] : channel->counts()) events += fmt::format(" {}:{}", name, count);
  std::printf(
      "jobs=%llu succeeded=%llu skipped=%llu failed=%zu workers=%u wall_s=%.3f cpu_s=%.3f cpu_self_s=%.3f "
      "cpu_children_s=%.3f peak_rss_mib=%.1f children_peak_rss_mib=%.1f events=%s\n",
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(succeeded),
      static_cast<unsigned long long>(skipped), failures.size(), options.workers, wall.count(),
      cpu_self + cpu_children, cpu_self, cpu_children, static_cast<double>(self_after.peak_kib) / 1024.0,
      static_cast<double>(children_after.peak_kib) / 1024.0, events.empty() ? "" : events.c_str() + 1);
  // Skipped jobs count against the run too: 9 succeeded and 1 skipped out of 10 exits 1.
  return succeeded == total ? 0 : 1;
}
