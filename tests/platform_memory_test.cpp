#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmarind::platform {
namespace {

// The read part of the buffer goes back to the system (it reads as zeros
// from then on); what was not read yet is untouched.
TEST(ReadFront, GivesBackWholePagesOfWhatWasReadOnly) {
  std::vector<std::uint8_t> buffer(std::size_t{8} << 20, 7);
  ReadFront front(buffer.data(), buffer.size());
  front.read_up_to(1000);  // less than a step: nothing yet
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 7; }));

  const std::size_t half = buffer.size() / 2;
  front.read_up_to(half);
  EXPECT_EQ(buffer[half - 64 * 1024], 0) << "well inside the read part";
  EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(half), buffer.end(),
                          [](std::uint8_t b) { return b == 7; }));

  // Reading to the end gives back everything but the pages the buffer
  // shares with its neighbours.
  front.read_up_to(buffer.size());
  EXPECT_EQ(buffer[buffer.size() - 64 * 1024], 0);
}

}  // namespace
}  // namespace velmarind::platform
