// The window while the commands work on large lists: the real window and
// page under a private X server, with the program's own command table.
//
//   1. check_conflicts of 30,000 jobs whose outputs all exist, and
//   2. start_conversion of 30,000 jobs: meanwhile the page calls
//      get_system_info every 5 ms and times each answer;
//   3. a run of 100,000 jobs (each skipped at once): meanwhile the test
//      runs a trivial script in the page every 20 ms and times its answer.
//
// Throughout, a 5 ms timer on the main loop records the longest stall.
//
//   freeze_bench [jobs_for_1_and_2 [jobs_for_3]]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "config/application_context.hpp"
#include "shell/gtk_shell.hpp"
#include "support/page_script.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using velmarind::testing::in_page;
using velmarind::testing::wait_until;

// Measured on the steady clock, so a change to the system time while the bench runs cannot bend a
// result. Fractions are kept: 1,500 microseconds give 1.5.
double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Figures in milliseconds. With no samples every field stays 0, so `count` is what tells "nothing
// measured" from "very fast".
struct Spread {
  std::size_t count = 0;
  double median = 0;
  double p95 = 0;
  double max = 0;
};

// Takes the samples by value because it sorts them; the caller's list keeps its order.
Spread spread(std::vector<double> values) {
  Spread out;
  out.count = values.size();
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  // The upper middle for an even count: of 4 sorted values it takes index 2, the third, without
  // averaging.
  out.median = values[values.size() / 2];
  // Integer division picks a real sample, never an interpolated one: 200 samples give index 190.
  // Up to 20 samples the index is the last one, so p95 equals max.
  out.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  out.max = values.back();
  return out;
}

void print(const char* what, const Spread& s) {
  std::printf("  %-34s median %7.1f ms   p95 %7.1f ms   max %7.1f ms   (%zu)\n", what, s.median, s.p95, s.max, s.count);
}

// The longest time the main loop went without running a 5 ms timer.
class StallWatch {
 public:
  // The clock is set before the timer is added, so a stall that begins right after construction is
  // counted too. The timer keeps a raw pointer to this object, which therefore must not be moved
  // or copied while it runs.
  StallWatch() {
    last_ = Clock::now();
    source_ = g_timeout_add(5, &StallWatch::tick, this);
  }
  // Without this the main loop would go on calling `tick` on a dead object. The id is still valid
  // here because `tick` always asks to continue.
  ~StallWatch() { g_source_remove(source_); }
  // Covers gaps closed by a tick; a stall still under way is not in it until the next tick. An
  // idle loop reads about 5 ms, not 0.
  double longest_ms() const { return longest_; }

 private:
  static gboolean tick(gpointer data) {
    auto& self = *static_cast<StallWatch*>(data);
    // The gap runs from tick to tick, so it includes the timer's own wait: a loop held for 80 ms
    // shows as 80 to 85 ms. Resetting `last_` afterwards keeps one stall from being counted in the
    // next gap.
    self.longest_ = std::max(self.longest_, since_ms(self.last_));
    self.last_ = Clock::now();
    return G_SOURCE_CONTINUE;
  }
  Clock::time_point last_;
  double longest_ = 0;
  guint source_ = 0;
};

// A trivial script run in the page again and again, one at a time, 20 ms
// apart; each answer's time from the request.
class ScriptProbe {
 public:
  // Only arms the timer; the first script goes out some 20 ms later, once the main loop runs. The
  // view is borrowed and must outlive the probe.
  explicit ScriptProbe(WebKitWebView* view) : view_(view) { schedule(); }
  // The order matters. `stopped_` comes first so that an answer arriving during the wait does not
  // arm a new timer; then a timer not yet fired is cancelled; then the script in flight is waited
  // for, because its callback still holds a pointer to this object.
  ~ScriptProbe() {
    stopped_ = true;
    if (timer_ != 0) g_source_remove(timer_);
    wait_until([&] { return !pending_; });
  }
  // Holds answered scripts only; one still in flight when the copy is taken is left out.
  std::vector<double> latencies() const { return latencies_; }

 private:
  void schedule() {
    timer_ = g_timeout_add(20, [](gpointer data) -> gboolean {
      auto& self = *static_cast<ScriptProbe*>(data);
      // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise the
      // destructor would try to remove a source that no longer exists.
      self.timer_ = 0;
      self.send();
      return G_SOURCE_REMOVE;
    }, this);
  }
  void send() {
    pending_ = true;
    sent_ = Clock::now();
    // The length -1 means the script ends at its null character. The probe itself travels as the
    // user data, which is why it may not die before the callback.
    webkit_web_view_evaluate_javascript(view_, "1 + 1", -1, nullptr, nullptr, nullptr,
                                        [](GObject* view, GAsyncResult* result, gpointer data) {
                                          auto& self = *static_cast<ScriptProbe*>(data);
                                          JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                              WEBKIT_WEB_VIEW(view), result, nullptr);
                                          // The finish call gives null when the script failed; the
                                          // time is recorded either way, since what is measured is
                                          // the delay of the answer.
                                          if (value != nullptr) g_object_unref(value);
                                          self.latencies_.push_back(since_ms(self.sent_));
                                          self.pending_ = false;
                                          // Arming the next timer only from the answer keeps one
                                          // script in flight at most. Slow answers thus mean fewer
                                          // samples: at 50 ms each, about one every 70 ms.
                                          if (!self.stopped_) self.schedule();
                                        },
                                        this);
  }
  WebKitWebView* view_;
  std::vector<double> latencies_;
  Clock::time_point sent_;
  guint timer_ = 0;
  bool pending_ = false;
  bool stopped_ = false;
};

// The page-side part of phases 1 and 2: `big` starts the large call, and
// get_system_info is timed every 5 ms until it settles.
std::string timed_tiny_calls(const std::string& setup, const std::string& big) {
  // `setup` runs before the page's clock starts, so building the jobs is in neither time. `posted`
  // is how long the invoke held the page before giving back its promise. Success and failure both
  // set `settled`, so a refused call ends the loop too. A promise's handlers cannot run before the
  // first await, so at least one get_system_info is always timed. An array reply is cut down to
  // its length to keep the result small.
  return setup + R"js(
    const tiny = [];
    let settled = false;
    const start = performance.now();
    const call = )js" + big + R"js(.then((v) => { settled = true; return v; }, (e) => { settled = true; return "error: " + e; });
    const posted = performance.now() - start;
    while (!settled) {
      const t = performance.now();
      await window.__VELMARIND__.invoke("get_system_info", {});
      tiny.push(performance.now() - t);
      await new Promise((r) => setTimeout(r, 5));
    }
    const reply = await call;
    return { tiny, posted, total: performance.now() - start,
             reply: Array.isArray(reply) ? reply.length : reply };)js";
}

// `count` jobs; each source is `path` with "{i}" replaced by the job's number.
std::string jobs_script(std::size_t count, const std::string& path) {
  // Defines a `jobs` constant for the script appended after it. The path is written as a JSON
  // string, which keeps quotes and backslashes intact inside the script. Job 7 of
  // ".../foto-{i}.jpg" gets ".../foto-7.jpg"; a path without "{i}" is shared by all jobs, while
  // ids and names still differ.
  return "const jobs = Array.from({ length: " + std::to_string(count) + " }, (_, i) => ({ item: { id: 'item-' + i, path: " +
         json(path).dump() + ".replace('{i}', i), name: 'foto-' + i + '.jpg', ext: 'jpg', kind: 'image', isVideo: false, "
         "sizeBytes: 1 }, targetFormat: 'png', preset: 'balanced' }));\n";
}

// False only when the script gave no result. A command that fails inside the page arrives as a
// reply starting with "error: " and is printed like any other.
bool report_tiny_calls(const char* title, const std::expected<json, std::string>& result, const StallWatch& stalls) {
  if (!result) {
    std::printf("%s: the page did not answer: %s\n", title, result.error().c_str());
    return false;
  }
  std::printf("%s: the call took %.0f ms (posting it %.0f ms in the page), reply %s\n", title,
              (*result)["total"].get<double>(), (*result)["posted"].get<double>(), (*result)["reply"].dump().c_str());
  print("get_system_info meanwhile", spread((*result)["tiny"].get<std::vector<double>>()));
  std::printf("  %-34s %7.1f ms\n", "longest main-loop stall", stalls.longest_ms());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t jobs = argc > 1 ? std::stoul(argv[1]) : 30000;
  const std::size_t run_jobs = argc > 2 ? std::stoul(argv[2]) : 100000;

  // Declared before the display and the window, so the folder is removed only after both are gone.
  velmarind::testing::TempDir home;
  velmarind::testing::use_private_desktop_home(home.path());
  auto display = velmarind::testing::XvfbDisplay::start();
  if (!display) {
    std::fprintf(stderr, "no X server: %s\n", display.error().c_str());
    return 1;
  }

  // The handler holds its own reference to the state, so the state lasts as long as whichever of
  // the two goes last.
  auto state = std::make_shared<velmarind::app::SharedState>();
  velmarind::shell::GtkShellBuilder builder;
  builder.register_command_handler(
      [state](velmarind::app::CommandCall call) { return velmarind::app::dispatch_command(std::move(call), *state); });
  auto shell = builder.build_window(
      velmarind::config::build_application_context(velmarind::config::ASSET_TABLE, velmarind::config::APP_ICON_PNG));
  if (!shell) {
    std::fprintf(stderr, "no window: %s\n", shell.error().c_str());
    return 1;
  }
  (*shell)->present();
  WebKitWebView* view = (*shell)->web_view();
  // The end of loading is not enough: the page fills its root element from script, so the next
  // call polls until that element has a child. Otherwise the first phase would also time the
  // page's own start.
  wait_until([&] { return !webkit_web_view_is_loading(view); });
  in_page(view, R"js(while (!document.getElementById("root")?.childElementCount) await new Promise((r) => setTimeout(r, 20));)js");

  const auto sources = home / "fuentes";
  const auto outputs = home / "salida";
  std::filesystem::create_directories(sources);
  std::filesystem::create_directories(outputs);
  // Empty files named after the jobs' targets: foto-7.jpg to png meets foto-7.png. The sources
  // themselves are not created. Each stream is a temporary and closes at once, so descriptors do
  // not pile up.
  for (std::size_t i = 0; i < jobs; ++i) {
    std::ofstream(outputs / ("foto-" + std::to_string(i) + ".png"));
  }
  // Already quoted as JSON, so it is pasted into the scripts without further quotes.
  const std::string output_dir = json(outputs.string()).dump();
  // A source whose name has no stem: the job is skipped before anything is read.
  const std::string skipped = (sources / "..").string();
  // Gathers the outcome of the three phases; a failed one does not stop those after it, but makes
  // the exit status 1.
  bool answered = true;

  {
    // A new watch in each block, so one phase's longest stall does not carry over into the next.
    StallWatch stalls;
    const auto result = in_page(view, timed_tiny_calls(jobs_script(jobs, (sources / "foto-{i}.jpg").string()),
                                                       "window.__VELMARIND__.invoke('check_conflicts', { jobs, outputDir: " +
                                                           output_dir + " })"));
    answered &= report_tiny_calls(("check_conflicts of " + std::to_string(jobs) + " jobs").c_str(), result, stalls);
  }
  {
    StallWatch stalls;
    const auto result = in_page(
        view, timed_tiny_calls(jobs_script(jobs, skipped),
                               "window.__VELMARIND__.invoke('start_conversion', { request: { jobs, outputDir: " + output_dir +
                                   ", conflictPolicy: 'skip', threadProfile: 'balanced' }, "
                                   "onEvent: new window.__VELMARIND__.Channel(() => {}) })"));
    answered &= report_tiny_calls(("start_conversion of " + std::to_string(jobs) + " jobs").c_str(), result, stalls);
  }
  {
    StallWatch stalls;
    // Taken before the script is handed over, so the set-up time includes building the jobs in the
    // page.
    const auto start = Clock::now();
    std::expected<json, std::string> result;
    std::vector<double> latencies;
    // The run is started and its set-up is over (its first message is in)
    // before the probe begins.
    result = in_page(view, jobs_script(run_jobs, skipped) + R"js(
      window.bench = { messages: 0, last: null, lag: 0 };
      const channel = new window.__VELMARIND__.Channel((m) => { window.bench.messages += 1; window.bench.last = m; });
      window.__VELMARIND__.invoke("start_conversion", { request: { jobs, outputDir: )js" + output_dir +
                                      R"js(, conflictPolicy: "skip", threadProfile: "balanced" }, onEvent: channel });
      while (!window.bench.last) await new Promise((r) => setTimeout(r, 5));
      // The page's own timers from here on: how long its thread is ever held.
      window.bench.tick = performance.now();
      window.bench.timer = setInterval(() => {
        const now = performance.now();
        window.bench.lag = Math.max(window.bench.lag, now - window.bench.tick);
        window.bench.tick = now;
      }, 5);
      return true;)js");
    const auto started = Clock::now();
    {
      // The inner block ends the probe, and waits for its last script, before anything is printed.
      ScriptProbe probe(view);
      // Only the latest message is looked at, so this relies on "finished" being the last one the
      // run sends.
      result = in_page(view, R"js(
        while (window.bench.last.event !== "finished") await new Promise((r) => setTimeout(r, 10));
        clearInterval(window.bench.timer);
        const { messages, last, lag } = window.bench;
        return { messages, skipped: last.data.skipped, failures: last.data.failures.length, lag };)js");
      latencies = probe.latencies();
    }
    std::printf("run of %zu jobs: set-up %.0f ms from the page's call\n", run_jobs,
                std::chrono::duration<double, std::milli>(started - start).count());
    if (!result) {
      std::printf("run of %zu jobs: the page did not answer: %s\n", run_jobs, result.error().c_str());
      answered = false;
    } else {
      // Counted from `start`, so this time includes the set-up printed above.
      std::printf("run of %zu jobs: %.0f ms, %s messages, %s skipped, %s failed\n", run_jobs, since_ms(start),
                  (*result)["messages"].dump().c_str(), (*result)["skipped"].dump().c_str(),
                  (*result)["failures"].dump().c_str());
      print("trivial page script meanwhile", spread(latencies));
      std::printf("  %-34s %7.1f ms\n", "longest pause of the page's timers", (*result)["lag"].get<double>());
      std::printf("  %-34s %7.1f ms\n", "longest main-loop stall", stalls.longest_ms());
    }
  }
  // Destroys the window while the X server, the state and the temporary home still exist; `view`
  // must not be used after this.
  shell->reset();
  return answered ? 0 : 1;
}
