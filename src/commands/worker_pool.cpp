/*
 * Runs a caller's index range on a fixed set of threads while the caller blocks. for_each_index
 * cuts the range into pieces, queues a Batch that lives on its own stack and wakes the workers;
 * each worker takes a piece, or steals half of one, and runs its indices one at a time. One mutex
 * guards the queue, the pieces and the counters, and is released only around the body and while
 * waiting.
 */
#include "commands/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmarind::commands {

namespace {

struct Piece {
  std::size_t next;  // the first index not started yet
  std::size_t end;
  bool taken;
};

// Parts are shared out rounding up on the left, so 0 to 10 in 3 parts becomes 0-2, 2-5 and 5-10. A
// range shorter than `parts` ends as single indices.
void split_in_halves(std::size_t begin, std::size_t end, std::size_t parts, std::vector<Piece>& out) {
  if (begin == end) return;
  if (parts <= 1 || end - begin == 1) {
    out.push_back({begin, end, false});
    return;
  }
  std::size_t middle = begin + (end - begin) / 2;
  split_in_halves(begin, middle, (parts + 1) / 2, out);
  split_in_halves(middle, end, parts / 2, out);
}

}  // namespace

// One caller's range: its pieces and what of them is still running.
struct Batch {
  const std::function<void(std::size_t)>* body = nullptr;
  std::vector<Piece> pieces;
  // Raised under the same lock that advances `next`, so an index is always either unstarted or
  // counted here.
  std::size_t running = 0;
  std::exception_ptr fault;

  bool has_work() const {
    for (const Piece& piece : pieces) {
      if (piece.next < piece.end) return true;
    }
    return false;
  }

  // Both tests are needed: nothing is running before the first worker arrives, and nothing is left
  // to start while the last indices still run.
  bool done() const { return running == 0 && !has_work(); }

  // An untaken piece, else the later half of the busiest piece's remainder;
  // none when nothing is left to start. Called under the pool's lock.
  std::optional<std::size_t> take_piece() {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!pieces[i].taken && pieces[i].next < pieces[i].end) {
        pieces[i].taken = true;
        return i;
      }
    }
    std::optional<std::size_t> victim;
    std::size_t most = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::size_t remaining = pieces[i].end - pieces[i].next;
      if (remaining > most) {
        most = remaining;
        victim = i;
      }
    }
    if (!victim) return std::nullopt;
    Piece& from = pieces[*victim];
    // With 3 to 8 left the owner keeps 3-5 and the thief gets 5-8. With one index left the thief
    // takes it and the owner's loop ends.
    std::size_t middle = from.next + most / 2;
    Piece stolen{middle, from.end, true};
    from.end = middle;
    // May move the vector, which ends the use of `from`; workers therefore hold a piece by its
    // index, and pieces are never erased.
    pieces.push_back(stolen);
    return pieces.size() - 1;
  }
};

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  // Shared by all waiting callers, so it is signalled with notify_all and each rechecks its own
  // batch.
  std::condition_variable work_done;
  std::vector<std::thread> threads;
  bool stopping = false;
  std::size_t threads_wanted = 0;  // started by the first call when not yet running
  std::deque<Batch*> batches;  // the callers waiting, oldest first

  Batch* batch_with_work() const {
    for (Batch* batch : batches) {
      if (batch->has_work()) return batch;
    }
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      // Stopping alone does not end a worker: it leaves only when no batch has an index left to
      // start.
      work_ready.wait(lock, [&] { return stopping || batch_with_work() != nullptr; });
      Batch* batch = batch_with_work();
      if (batch == nullptr) return;  // stopping
      auto piece = batch->take_piece();
      if (!piece) continue;
      while (batch->pieces[*piece].next < batch->pieces[*piece].end) {
        std::size_t index = batch->pieces[*piece].next++;
        ++batch->running;
        const auto* call = batch->body;
        // The body runs unlocked so others can take or steal meanwhile. The batch stays alive
        // because `running` keeps its caller waiting.
        lock.unlock();
        std::exception_ptr escaped;
        try {
          (*call)(index);
        } catch (...) {
          escaped = std::current_exception();
        }
        lock.lock();
        --batch->running;
        if (escaped) {
          // The first fault is kept and later ones are dropped. Only the rest of this piece is
          // given up; the other pieces still run to their end.
          if (!batch->fault) batch->fault = escaped;
          batch->pieces[*piece].end = batch->pieces[*piece].next;
        }
      }
      // The caller leaves once its batch is done, so it is not touched after.
      if (batch->done()) work_done.notify_all();
    }
  }
};

WorkerPool::WorkerPool() : state_(std::make_unique<State>()) {}

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::create(std::size_t threads) {
  if (threads == 0) return std::unexpected(std::string("El grupo de hilos necesita al menos un hilo"));
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  State* state = pool->state_.get();
  state->threads_wanted = threads;
  try {
    // Room is taken before any thread starts, so emplace_back does not have to grow the vector
    // afterwards.
    state->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) state->threads.emplace_back([state] { state->work(); });
  } catch (const std::exception& error) {
    // The destructor joins the threads that did start.
    return std::unexpected(fmt::format("No se pudo crear el grupo de hilos de la conversión: {}", error.what()));
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
  // The threads use a raw pointer to State, so all must end before it is freed.
  for (auto& thread : state_->threads) thread.join();
}

std::unique_ptr<WorkerPool> WorkerPool::started_on_first_use(std::size_t threads) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  // At least one, as a caller would otherwise wait for workers that never come.
  pool->state_->threads_wanted = std::max<std::size_t>(1, threads);
  return pool;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.empty() ? state_->threads_wanted : state_->threads.size();
}

void WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  Batch batch;
  batch.body = &body;
  {
    std::unique_lock lock(state_->mutex);
    State* state = state_.get();
    // Starts what is missing before the batch is queued, so if a thread fails to start, the
    // exception leaves no pointer to this stack frame behind.
    while (state->threads.size() < state->threads_wanted) {
      state->threads.emplace_back([state] { state->work(); });
    }
    split_in_halves(0, count, state->threads.size(), batch.pieces);
    state_->batches.push_back(&batch);
    state_->work_ready.notify_all();
    state_->work_done.wait(lock, [&] { return batch.done(); });
    // Still under the lock that saw the batch done, so no worker can find it in the queue once it
    // goes out of scope.
    std::erase(state_->batches, &batch);
  }
  if (batch.fault) std::rethrow_exception(batch.fault);
}

}  // namespace velmarind::commands
