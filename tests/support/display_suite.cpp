/*
 * Starts one X server before a suite's first test and deletes it after the last; a failed start
 * throws from set-up.
 */
#include "support/display_suite.hpp"

#include <stdexcept>
#include <utility>

namespace velmarind::testing {

XvfbDisplay* DisplaySuite::display_ = nullptr;

void DisplaySuite::SetUpTestSuite() {
  auto display = XvfbDisplay::start();
  if (!display) throw std::runtime_error(display.error());
  display_ = new XvfbDisplay(std::move(*display));
}

void DisplaySuite::TearDownTestSuite() {
  delete display_;
  display_ = nullptr;
}

}  // namespace velmarind::testing
