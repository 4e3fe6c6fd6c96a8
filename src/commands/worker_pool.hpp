#pragma once
// The one parallel for-each of the program: a run's jobs on a pool of
// exactly the requested number of threads, and the scan's folder listing
// and classification on the process-wide pool, which several scans share.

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
  // The threads start with the first call of for_each_index; one that
  // cannot start is a fault of that call (those started serve later calls).
  static std::unique_ptr<WorkerPool> started_on_first_use(std::size_t threads);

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
  // caller's thread, for the caller's task runner to report. Several
  // callers may share the pool, each waiting for its own range only; the
  // threads take up the ranges in the order they came. Never from inside
  // body.
  void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct State;
  WorkerPool();
  std::unique_ptr<State> state_;
};

}  // namespace velmarind::commands
