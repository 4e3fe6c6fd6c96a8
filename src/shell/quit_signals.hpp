#pragma once
// Asked to end by the system (a plain kill, a logout): the same way out as
// closing the window, so a run in progress is ended and cleaned up.

#include <glib.h>

#include <vector>

namespace velmarind::shell {

class QuitOnSignals {
 public:
  QuitOnSignals();  // SIGTERM, SIGINT and SIGHUP end the main loop
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  std::vector<guint> watches_;
};

}  // namespace velmarind::shell
