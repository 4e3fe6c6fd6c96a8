#pragma once
// Kept apart from xvfb_display.hpp: programs that include X11's headers use
// that one, and X11's macros break gtest's.

#include <gtest/gtest.h>

#include "support/xvfb_display.hpp"

namespace velmarind::testing {

// A suite whose tests share one private X server. A suite with set-up of its
// own calls this one's first and its tear-down last.
class DisplaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 private:
  static XvfbDisplay* display_;
};

}  // namespace velmarind::testing
