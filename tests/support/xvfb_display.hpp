#pragma once
// A private X server (Xvfb) for the window tests of one process; DISPLAY
// names it while it lives.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmarind::testing {

// Points the desktop's per-user folders (XDG data, cache, config) below
// `home`, and keeps GTK off the accessibility bus and dconf, so that a
// window test touches nothing of the user's.
// `data_home` is XDG_DATA_HOME as set (by default "data" below the home).
void use_private_desktop_home(const std::filesystem::path& home, const std::optional<std::string>& data_home = {});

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
