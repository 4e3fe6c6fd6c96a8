#include "support/xvfb_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace velmarind::testing {

void use_private_desktop_home(const std::filesystem::path& home, const std::optional<std::string>& data_home) {
  ::setenv("XDG_DATA_HOME", data_home ? data_home->c_str() : (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

std::expected<XvfbDisplay, std::string> XvfbDisplay::start() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected("pipe failed");
  }
  // The write end must survive into Xvfb, which writes its display number there.
  const int write_fd = ::fcntl(pipe_fds[1], F_DUPFD, 10);
  ::close(pipe_fds[1]);
  const std::string fd_text = std::to_string(write_fd);
  std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                "-noreset"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A child of our own rather than posix_spawn: it must end with this test
  // process even when the process is killed before its destructors run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  const int spawned = pid > 0 ? 0 : -1;
  ::close(write_fd);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected("cannot start Xvfb");
  }
  std::string number;
  char c = 0;
  pollfd watch{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
  // Bounded so that a broken X server fails the test instead of hanging it.
  while (::poll(&watch, 1, 30000) > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  ::close(pipe_fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("Xvfb gave no display number");
  }
  XvfbDisplay display(pid, ":" + number);
  ::setenv("DISPLAY", display.name_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return display;
}

XvfbDisplay::XvfbDisplay(XvfbDisplay&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace velmarind::testing
