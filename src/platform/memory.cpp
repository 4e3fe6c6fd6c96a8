#include "platform/memory.hpp"

#include <malloc.h>

#include <sys/mman.h>
#include <unistd.h>

namespace velmarind::platform {

namespace {

constexpr std::uintptr_t RELEASE_STEP = std::uintptr_t{1} << 20;

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

ReadFront::ReadFront(const void* data, std::size_t size)
    : begin_(reinterpret_cast<std::uintptr_t>(data)), end_(begin_ + size) {
  // Only pages wholly inside the buffer: the allocator's own words around it stay.
  released_ = (begin_ + page_size() - 1) & ~(page_size() - 1);
}

void ReadFront::read_up_to(std::size_t offset) {
  const std::uintptr_t read = begin_ + offset < end_ ? begin_ + offset : end_;
  const std::uintptr_t until = read & ~(page_size() - 1);
  if (until < released_ + RELEASE_STEP && read != end_) return;
  if (until <= released_) return;
  // A failure leaves the pages where they are, which costs memory only.
  (void)::madvise(reinterpret_cast<void*>(released_), until - released_, MADV_DONTNEED);
  released_ = until;
}

void return_freed_heap() { ::malloc_trim(0); }

}  // namespace velmarind::platform
