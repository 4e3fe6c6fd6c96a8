#pragma once
// The worker pool of one conversion run: exactly the requested number of
// threads, one parallel for-each over the run's jobs.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velmarind::commands {

class WorkerPool {
 public:
  // Starts the threads; the error is the text of a thread that could not
  // be started.
  static std::expected<std::unique_ptr<WorkerPool>, std::string> create(std::size_t threads);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // lets the threads end and joins them

  std::size_t thread_count() const;

  // Calls body(i) once for every i below count on the pool's threads and
  // waits for all of them. The range is split in halves until every thread
  // has a piece; a thread runs its piece in order, and an idle thread takes
  // the later half of what another piece has not started. A fault (an
  // exception) escaping body drops the rest of its piece while every other
  // piece runs to its end; then the first fault is rethrown here, on the
  // caller's thread, for the caller's task runner to report. One call at a
  // time, never from inside body.
  void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct State;
  WorkerPool();
  std::unique_ptr<State> state_;
};

}  // namespace velmarind::commands
