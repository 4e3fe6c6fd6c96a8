#pragma once
// Giving memory back to the system while a large buffer is still being
// read from front to back, so that its copy can grow as it shrinks.

#include <cstddef>
#include <cstdint>

namespace velmarind::platform {

// Keeps track of how far a buffer has been read, and gives the whole pages
// of the read part back to the system, a MiB or more at a time, while the
// buffer stays allocated. The read part must never be read again: it reads
// as zeros afterwards. The buffer is freed as usual by its owner.
class ReadFront {
 public:
  ReadFront(const void* data, std::size_t size);

  // Everything before `offset` (in bytes from the start) has been read.
  void read_up_to(std::size_t offset);

 private:
  std::uintptr_t begin_;
  std::uintptr_t end_;
  std::uintptr_t released_;  // the next page not yet given back
};

// Gives the heap's free pages back to the system, in every thread's arena:
// after a large answer was built by several threads and let go, the
// process would otherwise go on holding what building it took.
void return_freed_heap();

}  // namespace velmarind::platform
