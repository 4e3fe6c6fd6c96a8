#pragma once
// One budget for the memory that decoded pictures take, shared by every run
// of the process (start-up makes it, see engine/engine_state.hpp). Each
// picture's decode is admitted against it by the size its file claims,
// before anything of that size is allocated, so that a batch of huge
// pictures runs fewer at a time instead of exhausting the machine. A
// picture needing more than the whole budget waits until nothing else is
// admitted and then runs alone, rather than failing.

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace velmarind::engine {

// What one job holds at its peak, per byte of the decoded buffer its file
// claims: the decoded picture, what the target needs made of it (narrowed,
// flattened) and the encoder's own buffers.
inline constexpr std::uint64_t JOB_MEMORY_PER_DECODED_BYTE = 3;

// The share of the memory available when a run starts that its pictures
// may take together, in percent.
inline constexpr std::uint64_t MEMORY_BUDGET_PERCENT = 60;

// The budget for a run, from the memory the system reports available; no
// limit when it reports nothing.
std::uint64_t memory_budget_for(std::uint64_t available_bytes);

class MemoryBudget {
 public:
  static constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

  explicit MemoryBudget(std::uint64_t capacity = UNLIMITED) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Applies to admissions from now on; what is held stays held.
  void set_capacity(std::uint64_t bytes);
  std::uint64_t capacity() const;
  std::uint64_t in_use() const;

  // Waits, in the order the requests came, until `bytes` fit beside what is
  // held, or until nothing is held at all.
  void acquire_blocking(std::uint64_t bytes);
  void release(std::uint64_t bytes);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t capacity_;
  std::uint64_t in_use_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The admission of one job's pictures: the job hands it to its decoders,
// which admit against `budget` what they are about to allocate; what they
// took is given back when it ends.
class MemoryAdmission {
 public:
  explicit MemoryAdmission(MemoryBudget& budget);
  MemoryAdmission(const MemoryAdmission&) = delete;
  MemoryAdmission& operator=(const MemoryAdmission&) = delete;
  ~MemoryAdmission();

  std::uint64_t held() const { return held_; }

  // The job now needs `bytes` in all. A larger need than held gives back
  // what is held before waiting for the whole, so that two jobs never wait
  // on each other while each holds a part.
  void need_blocking(std::uint64_t bytes);

  // Called by the decoders with the decoded buffer's size that a file
  // claims, before they allocate it: the job needs
  // JOB_MEMORY_PER_DECODED_BYTE × the size, waiting while the budget is
  // used up.
  void admit_decoded_size_blocking(std::uint64_t bytes);
  // Called before a source file is read whole into memory, with its size:
  // the job needs those bytes too, beside what its pictures take.
  void admit_source_bytes_blocking(std::uint64_t bytes);

 private:
  MemoryBudget& budget_;
  std::uint64_t held_ = 0;
  // The largest of each asked so far; the job needs both together.
  std::uint64_t pictures_ = 0;
  std::uint64_t sources_ = 0;
};

}  // namespace velmarind::engine
