/*
 * Stands between a run and the page that watches it, passing messages on while keeping the texts a
 * later page needs. The run's channel and RunWatch share one record per run; send updates it, and
 * rejoin replays it to a new page before redirecting the run there.
 */
#include "commands/run_watch.hpp"

#include <string_view>
#include <utility>

namespace velmarind::commands {

// A new run gets its own record, so a channel left from an earlier run cannot alter the current
// one.
struct RunWatch::Record {
  std::mutex lock;  // held while a message is handed on, so rejoining keeps the order
  std::shared_ptr<Channel> page;
  std::optional<std::string> started;
  std::optional<std::string> progress;
  std::optional<std::string> finished;
  bool finished_taken = false;  // a page has had "finished"
};

namespace {

// The events are the program's own JSON, always written name first.
bool is_event(std::string_view json, std::string_view name) {
  constexpr std::string_view prefix = R"({"event":")";
  // The closing quote makes the match exact, and each test ensures that the next substr starts
  // within the text.
  return json.starts_with(prefix) && json.substr(prefix.size()).starts_with(name) &&
         json.substr(prefix.size() + name.size()).starts_with('"');
}

class RunChannel : public Channel {
 public:
  explicit RunChannel(std::shared_ptr<RunWatch::Record> record) : record_(std::move(record)) {}
  RunChannel(const RunChannel&) = delete;
  RunChannel& operator=(const RunChannel&) = delete;
  // The run is over: once a page has its end, that page's channel can end too.
  ~RunChannel() override {
    std::lock_guard hold(record_->lock);
    if (record_->finished_taken) record_->page.reset();
  }

  // The text is stored before it is sent, so a message that fails or finds no page can still be
  // replayed by rejoin.
  std::expected<void, std::string> send(std::string json_text) override {
    auto& record = *record_;
    std::lock_guard hold(record.lock);
    const bool finished = is_event(json_text, "finished");
    if (is_event(json_text, "started")) {
      record.started = json_text;
    } else if (is_event(json_text, "progress")) {
      record.progress = json_text;
    } else if (finished) {
      record.finished = json_text;
    }
    auto sent = record.page ? record.page->send(std::move(json_text))
                            : std::expected<void, std::string>(std::unexpected(std::string("Sin página.")));
    if (finished && sent) record.finished_taken = true;
    return sent;
  }

 private:
  std::shared_ptr<RunWatch::Record> record_;
};

}  // namespace

std::shared_ptr<Channel> RunWatch::begin(std::shared_ptr<Channel> page) {
  auto record = std::make_shared<Record>();
  record->page = std::move(page);
  {
    std::lock_guard hold(lock_);
    current_ = record;
  }
  return std::make_shared<RunChannel>(std::move(record));
}

bool RunWatch::rejoin(std::shared_ptr<Channel> page) {
  std::shared_ptr<Record> record;
  {
    // Held only to copy the pointer, so a slow send to a page does not block begin.
    std::lock_guard hold(lock_);
    record = current_;
  }
  if (!record || !page) return false;
  // The run's next message waits until the replay is done. The page's send must not call back into
  // this run, as the mutex is not recursive.
  std::lock_guard hold(record->lock);
  if (record->finished_taken || !record->started) return false;
  (void)page->send(*record->started);
  if (record->progress) (void)page->send(*record->progress);
  if (record->finished && page->send(*record->finished)) record->finished_taken = true;
  record->page = std::move(page);
  return true;
}

}  // namespace velmarind::commands
