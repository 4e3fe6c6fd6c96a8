#include "shell/script_queue.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/main_loop.hpp"

namespace velmarind::shell {

bool ScriptQueue::post_script(std::string script) { return queue(Queued{std::move(script), 0, 0, false}); }

bool ScriptQueue::post_message(std::uint64_t channel, std::uint64_t index, std::string json) {
  return queue(Queued{std::move(json), channel, index, true});
}

void ScriptQueue::close() {
  open_.store(false);
  view_ = nullptr;
}

void ScriptQueue::drop_queued() {
  std::lock_guard hold(queue_lock_);
  queued_.clear();
}

bool ScriptQueue::queue(Queued item) {
  if (!open_.load()) {
    return false;
  }
  bool first = false;
  {
    std::lock_guard hold(queue_lock_);
    first = queued_.empty();
    queued_.push_back(std::move(item));
  }
  // One turn of the main loop runs what was queued since the last one: a
  // run's thousands of messages reach the page in a few evaluations
  // instead of one main-loop turn and one round trip each.
  if (first) {
    on_main_loop([page = shared_from_this()] { page->run_queued(); });
  }
  return true;
}

// Everything queued, in order, as few scripts as possible: a run's messages
// of one channel go to the page as one list. One bounded share at a time:
// the next goes once the page has run this one, so the page's own work gets
// its turn in between.
void ScriptQueue::run_queued() {
  if (in_flight_ || view_ == nullptr) {
    return;
  }
  std::vector<Queued> taken;
  {
    std::lock_guard hold(queue_lock_);
    const std::size_t count = std::min(queued_.size(), SCRIPTS_PER_TURN);
    taken.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.begin() + count));
    queued_.erase(queued_.begin(), queued_.begin() + count);
  }
  if (taken.empty()) {
    return;
  }
  std::string script;
  for (std::size_t i = 0; i < taken.size();) {
    if (!taken[i].message) {
      script.append(taken[i].text).push_back('\n');
      ++i;
      continue;
    }
    std::vector<std::string_view> values{taken[i].text};
    std::size_t next = i + 1;
    while (next < taken.size() && taken[next].message && taken[next].channel == taken[i].channel &&
           taken[next].index == taken[i].index + values.size()) {
      values.push_back(taken[next++].text);
    }
    script.append(channel_messages_script(taken[i].channel, taken[i].index, values)).push_back('\n');
    i = next;
  }
  in_flight_ = true;
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<ScriptQueue>> page(static_cast<std::shared_ptr<ScriptQueue>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        (*page)->in_flight_ = false;
        (*page)->run_queued();
      },
      new std::shared_ptr<ScriptQueue>(shared_from_this()));
}

}  // namespace velmarind::shell
