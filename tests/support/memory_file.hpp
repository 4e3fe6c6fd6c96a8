#pragma once
// An open file that lives in memory only, for writers that take a file:
// what they wrote is read back whole.

#include <cstdint>
#include <vector>

#include "platform/files.hpp"

namespace velmarind::testing {

class MemoryFile {
 public:
  MemoryFile();
  const platform::File& file() const { return file_; }
  operator const platform::File&() const { return file_; }
  // Everything written so far, wherever the writer's position is.
  std::vector<std::uint8_t> bytes() const;

 private:
  platform::File file_;
};

}  // namespace velmarind::testing
