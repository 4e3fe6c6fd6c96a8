/*
 * Runs a callback without root's rights and hands its text back to the caller. A process that is
 * not root calls it in place; under root, a forked child becomes the user "nobody", runs it and
 * sends the text through a pipe. A set-up failure in the parent gives no value and a reason, while
 * a failure inside the child comes back as ordinary text.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace velmarind::testing {

std::optional<std::string> run_unprivileged(const std::function<std::string()>& work, std::string& skip_reason) {
  if (::geteuid() != 0) return work();
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) {
    skip_reason = "running as root and there is no user \"nobody\" to drop to";
    return std::nullopt;
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    skip_reason = "no pipe to the unprivileged child";
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    skip_reason = "no child process for the unprivileged user";
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text = "(the child could not drop its privileges)";
    // Groups and gid can be changed only while still root, so setuid comes last.
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      try {
        text = work();
      } catch (const std::exception& fault) {
        text = std::string("(fault in the child: ") + fault.what() + ")";
      }
    }
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // read gives 0 only once no write end is open, hence the parent's close above. Reading before
  // waitpid keeps a child with more text than the pipe holds from blocking forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace velmarind::testing
