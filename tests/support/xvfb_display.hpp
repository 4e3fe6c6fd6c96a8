#pragma once
// A private X server (Xvfb) for the window tests of one process; DISPLAY
// names it while it lives.

#include <sys/types.h>

#include <expected>
#include <string>

namespace velmarind::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb on a free display number, 1280 x 1024, and sets DISPLAY.
  static std::expected<XvfbDisplay, std::string> start();

  XvfbDisplay(XvfbDisplay&& other) noexcept;
  XvfbDisplay& operator=(XvfbDisplay&&) = delete;
  ~XvfbDisplay();

  const std::string& name() const { return name_; }  // ":<n>"

 private:
  XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace velmarind::testing
