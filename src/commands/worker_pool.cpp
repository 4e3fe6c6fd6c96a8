/*
 * Runs a function over a range of indices on a fixed set of threads and blocks the caller until
 * all started work has ended. The range is first cut into contiguous pieces; a worker that
 * finishes its piece takes an untaken one or half of another's remainder, so uneven costs even
 * out. One mutex guards the pieces, the running count and the first fault, and is released only
 * around the calls to the body. Since that state holds a single range, calls to for_each_index
 * must not overlap or nest.
 */
#include "commands/worker_pool.hpp"

#include <condition_variable>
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

// Cuts by halving and shares out the parts, the odd one going left: 10 indices in 4 parts become
// 0-2, 2-5, 5-7 and 7-10, ends excluded. An empty range adds no piece.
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

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  std::vector<std::thread> threads;
  bool stopping = false;
  const std::function<void(std::size_t)>* body = nullptr;
  std::vector<Piece> pieces;
  // Calls of the body in progress. They are no longer counted in any piece, so completion needs
  // this to be 0 as well as no work left.
  std::size_t running = 0;
  std::exception_ptr fault;

  bool has_work() const {
    for (const Piece& piece : pieces) {
      if (piece.next < piece.end) return true;
    }
    return false;
  }

  // An untaken piece, else the later half of the busiest piece's remainder;
  // none when nothing is left to start. Called under the lock.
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
    // With next 4 and end 9 the middle is 6: the owner keeps 4 and 5, the thief gets 6 to 8. A
    // single remaining index goes wholly to the thief.
    std::size_t middle = from.next + most / 2;
    Piece stolen{middle, from.end, true};
    from.end = middle;
    pieces.push_back(stolen);
    return pieces.size() - 1;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || has_work(); });
      // Stopping alone does not end a worker; remaining indices are run first.
      if (!has_work()) return;  // stopping
      auto piece = take_piece();
      if (!piece) continue;
      // The piece is looked up by index each time, since a steal during the unlocked call may
      // shorten it or reallocate the vector.
      while (pieces[*piece].next < pieces[*piece].end) {
        std::size_t index = pieces[*piece].next++;
        ++running;
        const auto* call = body;
        lock.unlock();
        std::exception_ptr escaped;
        try {
          (*call)(index);
        } catch (...) {
          escaped = std::current_exception();
        }
        lock.lock();
        --running;
        if (escaped) {
          if (!fault) fault = escaped;
          // Drops the rest of this piece only; other pieces, including halves already stolen from
          // it, still run.
          pieces[*piece].end = pieces[*piece].next;
        }
      }
      if (running == 0 && !has_work()) work_done.notify_all();
    }
  }
};

WorkerPool::WorkerPool() : state_(std::make_unique<State>()) {}

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::create(std::size_t threads) {
  if (threads == 0) return std::unexpected(std::string("El grupo de hilos necesita al menos un hilo"));
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  State* state = pool->state_.get();
  try {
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
    // Set under the lock so that a worker between testing its condition and sleeping cannot miss
    // the wake-up.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
  for (auto& thread : state_->threads) thread.join();
}

std::size_t WorkerPool::thread_count() const { return state_->threads.size(); }

void WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  std::exception_ptr fault;
  {
    std::unique_lock lock(state_->mutex);
    state_->body = &body;
    state_->pieces.clear();
    split_in_halves(0, count, state_->threads.size(), state_->pieces);
    state_->fault = nullptr;
    state_->work_ready.notify_all();
    // Holds for a count of 0 at once. Until it holds, body must stay alive, as workers keep only
    // its address.
    state_->work_done.wait(lock, [&] { return state_->running == 0 && !state_->has_work(); });
    state_->body = nullptr;
    state_->pieces.clear();
    fault = std::exchange(state_->fault, nullptr);
  }
  if (fault) std::rethrow_exception(fault);
}

}  // namespace velmarind::commands
