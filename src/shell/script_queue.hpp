#pragma once
// The page as the channels and event listeners reach it: scripts queued from
// any thread, run in the web view on the main loop while it is open.

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "shell/bridge.hpp"

namespace velmarind::shell {

class ScriptQueue : public PageSink, public std::enable_shared_from_this<ScriptQueue> {
 public:
  explicit ScriptQueue(WebKitWebView* view) : view_(view) {}

  bool post_script(std::string script) override;
  bool post_message(std::uint64_t channel, std::uint64_t index, std::string json) override;

  // Main thread only: the page is gone for good (the window closed).
  void close();
  // What is still queued was meant for a document that is gone.
  void drop_queued();

 private:
  struct Queued {
    std::string text;  // a script, or a message's JSON
    std::uint64_t channel;
    std::uint64_t index;
    bool message;
  };

  bool queue(Queued item);
  void run_queued();

  static constexpr std::size_t SCRIPTS_PER_TURN = 1000;
  std::atomic<bool> open_{true};
  WebKitWebView* view_;     // touched on the main thread only
  bool in_flight_ = false;  // a share is running in the page; main thread only
  std::mutex queue_lock_;
  std::deque<Queued> queued_;  // in the order of the posts
};

}  // namespace velmarind::shell
