#pragma once
// What the page needs to come back to a run: the run's latest "started" and
// "progress", and its "finished" until a page has taken it. A page that
// loads while a run is on (a reload, a restart after a crash) rejoins
// through a channel of its own, and the run's further messages go there.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/channel.hpp"

namespace velmarind::commands {

class RunWatch {
 public:
  // The channel a new run sends through: it keeps what a later page needs
  // and hands every message on to `page`, or to whichever page rejoined.
  std::shared_ptr<Channel> begin(std::shared_ptr<Channel> page);

  // Sends `page` the run's state so far, in the run's own order, and makes
  // it the run's channel from now on. False, sending nothing, when there is
  // no run to come back to: none yet, or its "finished" already reached a page.
  bool rejoin(std::shared_ptr<Channel> page);

  struct Record;

 private:
  std::mutex lock_;
  std::shared_ptr<Record> current_;
};

}  // namespace velmarind::commands
