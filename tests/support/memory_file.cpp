/*
 * Keeps a test file in anonymous memory instead of on disk and reads it back whole, throwing when
 * a system call fails.
 */
#include "support/memory_file.hpp"

#include <sys/mman.h>

#include <stdexcept>

namespace velmarind::testing {

MemoryFile::MemoryFile() : file_(::memfd_create("velmarind-test", MFD_CLOEXEC)) {
  if (!file_.is_open()) throw std::runtime_error("memfd_create failed");
}

std::vector<std::uint8_t> MemoryFile::bytes() const {
  auto status = file_.metadata();
  if (!status) throw std::runtime_error("fstat failed");
  std::vector<std::uint8_t> out(status->size);
  auto read = file_.read_up_to_at(0, out);
  // A short read counts as failure, so callers never get zero-filled leftovers.
  if (!read || *read != out.size()) throw std::runtime_error("pread failed");
  return out;
}

}  // namespace velmarind::testing
