/*
 * Checks how the pool spreads an index range over its threads and when a call returns. A call cuts
 * its range into contiguous pieces, runs them on the pool's threads and blocks the caller until
 * they have ended, rethrowing a job's exception there. The tests read their counters straight
 * after the call, so they depend on that blocking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "commands/worker_pool.hpp"

namespace velmarind::commands {
namespace {

std::unique_ptr<WorkerPool> make_pool(std::size_t threads) {
  auto pool = WorkerPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

TEST(WorkerPool, RunsEveryIndexExactlyOnce) {
  for (std::size_t threads : {1u, 2u, 3u, 7u}) {
    auto pool = make_pool(threads);
    EXPECT_EQ(pool->thread_count(), threads);
    // The counts include 0 and some below the thread count, such as 2 jobs on 7 threads, where
    // some threads get nothing to do.
    for (std::size_t count : {0u, 1u, 2u, 5u, 64u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      pool->for_each_index(count, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, index " << i;
    }
  }
}

TEST(WorkerPool, UsesExactlyItsThreadsAllAtOnce) {
  constexpr std::size_t THREADS = 4;
  auto pool = make_pool(THREADS);
  // Every job waits for THREADS jobs to be running: fewer threads would never get there.
  std::latch all_running(THREADS);
  std::mutex lock;
  std::set<std::thread::id> seen;
  pool->for_each_index(THREADS * 3, [&](std::size_t i) {
    // Of the 12 jobs only 0, 3, 6 and 9 wait, the first of each piece of three. A thread held here
    // cannot take another of them, so the latch opens only once four threads are in.
    if (i % 3 == 0) all_running.arrive_and_wait();
    std::lock_guard guard(lock);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(seen.size(), THREADS);
  EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
}

// Two callers share the threads: each gets every index of its own range
// once, and one waits only for its own (the short one ends while the long
// one is still held up).
TEST(WorkerPool, TwoCallersAtOnceEachGetTheirOwnRange) {
  auto pool = make_pool(3);
  std::latch short_done(1);
  std::vector<std::atomic<int>> long_runs(50);
  std::vector<std::atomic<int>> short_runs(200);
  std::thread long_caller([&] {
    pool->for_each_index(long_runs.size(), [&](std::size_t i) {
      // Holds one long job until the short call has returned; if that call waited for the other
      // caller's jobs too, neither would end.
      if (i == 0) short_done.wait();
      long_runs[i].fetch_add(1);
    });
  });
  pool->for_each_index(short_runs.size(), [&](std::size_t i) { short_runs[i].fetch_add(1); });
  short_done.count_down();
  long_caller.join();
  for (const auto& runs : short_runs) EXPECT_EQ(runs.load(), 1);
  for (const auto& runs : long_runs) EXPECT_EQ(runs.load(), 1);
}

TEST(WorkerPool, OneThreadRunsTheListInOrder) {
  auto pool = make_pool(1);
  std::vector<std::size_t> order;
  // With one worker and the caller blocked, the vector needs no lock.
  pool->for_each_index(6, [&](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(WorkerPool, AFaultDropsTheRestOfItsPieceAndReachesTheCaller) {
  auto pool = make_pool(1);
  std::vector<std::size_t> ran;
  EXPECT_THROW(pool->for_each_index(6,
                                    [&](std::size_t i) {
                                      // Recorded before the throw, so 2 is in the list; 3, 4 and 5
                                      // are dropped, as one thread has the whole range as one
                                      // piece.
                                      ran.push_back(i);
                                      if (i == 2) throw std::runtime_error("falla");
                                    }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
  // The pool stays usable for another call.
  std::atomic<int> after{0};
  pool->for_each_index(3, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 3);
}

TEST(WorkerPool, OtherPiecesRunToTheirEndAfterAFault) {
  auto pool = make_pool(2);
  // The halves are [0, 4) and [4, 8); the first fails at once.
  std::vector<std::atomic<int>> runs(8);
  try {
    pool->for_each_index(8, [&](std::size_t i) {
      runs[i].fetch_add(1);
      if (i == 0) throw std::logic_error("primera");
    });
    ADD_FAILURE() << "the fault did not reach the caller";
  } catch (const std::logic_error& fault) {
    EXPECT_STREQ(fault.what(), "primera");
  }
  // Only the second half is checked: its four jobs must have ended before the exception arrived
  // here.
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(WorkerPool, NeedsAtLeastOneThread) { EXPECT_FALSE(WorkerPool::create(0).has_value()); }

}  // namespace
}  // namespace velmarind::commands
