/*
 * Shares a byte budget among jobs that decode pictures, making a job wait until its share fits.
 * MemoryAdmission holds one job's share, raises it as larger needs become known and gives it back
 * on destruction.
 */
#include "engine/memory_budget.hpp"

namespace velmarind::engine {

namespace {

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow before it happens; the test for zero guards the division.
  if (a != 0 && b > MemoryBudget::UNLIMITED / a) return MemoryBudget::UNLIMITED;
  return a * b;
}

}  // namespace

std::uint64_t memory_budget_for(std::uint64_t available_bytes) {
  if (available_bytes == 0) return MemoryBudget::UNLIMITED;
  return available_bytes / 100 * MEMORY_BUDGET_PERCENT;
}

void MemoryBudget::set_capacity(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
  }
  changed_.notify_all();
}

std::uint64_t MemoryBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void MemoryBudget::acquire_blocking(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // Tickets keep the order, so a large picture is not passed over for ever
  // by smaller ones that would fit beside the others.
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] {
    // With nothing in use any size enters, or a picture above the capacity would wait for ever.
    // With capacity 100 and 60 in use, 40 enters and 41 waits. The first comparison keeps the
    // subtraction from wrapping when more than the capacity is in use.
    return ticket == serving_ && (in_use_ == 0 || (in_use_ <= capacity_ && bytes <= capacity_ - in_use_));
  });
  in_use_ += bytes;
  ++serving_;
  lock.unlock();
  changed_.notify_all();
}

void MemoryBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes < in_use_ ? bytes : in_use_;
  }
  changed_.notify_all();
}

MemoryAdmission::MemoryAdmission(MemoryBudget& budget) : budget_(budget) {}

MemoryAdmission::~MemoryAdmission() {
  if (held_ != 0) budget_.release(held_);
}

void MemoryAdmission::need_blocking(std::uint64_t bytes) {
  if (bytes <= held_) return;
  // The old share goes back before the wait: two jobs each holding one while waiting for more
  // could block each other for good.
  if (held_ != 0) budget_.release(held_);
  held_ = 0;
  budget_.acquire_blocking(bytes);
  held_ = bytes;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > MemoryBudget::UNLIMITED - a ? MemoryBudget::UNLIMITED : a + b;
}

}  // namespace

void MemoryAdmission::admit_decoded_size_blocking(std::uint64_t bytes) {
  // The largest picture counts, not the sum of them.
  pictures_ = std::max(pictures_, saturating_multiply(bytes, JOB_MEMORY_PER_DECODED_BYTE));
  need_blocking(saturating_add(pictures_, sources_));
}

void MemoryAdmission::admit_source_bytes_blocking(std::uint64_t bytes) {
  sources_ = std::max(sources_, bytes);
  need_blocking(saturating_add(pictures_, sources_));
}

}  // namespace velmarind::engine
