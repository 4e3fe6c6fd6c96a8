#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "platform/files.hpp"

extern char** environ;

namespace velmarind::platform {

namespace {

std::unexpected<SystemError> failure(int code) { return std::unexpected(SystemError::from_errno(code)); }

struct Pipe {
  File read;
  File write;
};

int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read = File(fds[0]);
  pipe.write = File(fds[1]);
  return 0;
}

// In the child, between vfork and exec, on the caller's memory while the
// caller waits: system calls only, nothing that allocates, locks or returns.
[[noreturn]] void become_program(const char* program, char* const* argv, pid_t parent, int in, int out, int err,
                                 int handed, std::span<const int> kept, int status) {
  // Killed with the thread that started it, so nothing keeps writing once
  // the program is gone; a parent that went before this took effect is gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  if (handed >= 0) {
    // dup2 onto itself keeps close-on-exec, so it is cleared by hand then.
    if (handed == HANDED_DESCRIPTOR ? ::fcntl(handed, F_SETFD, 0) < 0 : ::dup2(handed, HANDED_DESCRIPTOR) < 0) {
      ::_exit(127);
    }
  }
  // Descriptors that others opened without close-on-exec stay ours; where
  // the system cannot mark them all, they are passed on as before.
  (void)::close_range(handed >= 0 ? HANDED_DESCRIPTOR + 1 : HANDED_DESCRIPTOR, ~0U, CLOSE_RANGE_CLOEXEC);
  for (const int fd : kept) {
    if (::fcntl(fd, F_SETFD, 0) < 0) ::_exit(127);
  }
  // A fresh process's signal state, whatever this program had set or ignored
  // (a GUI often ignores SIGPIPE); the mask was blocked around the vfork.
  // The child has its own copy of the handlers: the caller keeps its own.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      struct sigaction plain {};
      plain.sa_handler = SIG_DFL;
      (void)::sigaction(sig, &plain, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, environ);
  const int code = errno;
  (void)!::write(status, &code, sizeof code);
  ::_exit(127);
}

// Our open descriptors that the arguments name by their descriptor path: the
// child keeps them at their own numbers, so those paths name the same files
// there. The standard streams and the handed descriptor's number are the
// child's own.
std::vector<int> descriptors_named_by(const std::vector<std::string>& arguments, int handed) {
  std::vector<int> kept;
  for (const auto& argument : arguments) {
    const auto fd = descriptor_of_path(argument);
    if (!fd || *fd <= HANDED_DESCRIPTOR || *fd == handed || ::fcntl(*fd, F_GETFD) < 0) continue;
    if (std::ranges::find(kept, *fd) == kept.end()) kept.push_back(*fd);
  }
  return kept;
}

// The vfork on its own frame, holding nothing but plain values, so that
// the child borrowing the caller's stack clobbers nothing of it.
[[gnu::noinline]] pid_t start_child(const char* program, char* const* argv, pid_t parent, int in, int out, int err,
                                    int handed, std::span<const int> kept, int status, int& fork_error) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // vfork, not fork: a fork copies the whole program's page tables (about
  // 60 ms per start for half a gigabyte held), vfork shares them until exec.
  const pid_t pid = ::vfork();
  if (pid == 0) become_program(program, argv, parent, in, out, err, handed, kept, status);
  fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

// The child's exec: 0 once it runs the program, or the errno that stopped it.
int exec_result(const File& status) {
  int code = 0;
  std::array<std::uint8_t, sizeof code> bytes{};
  auto n = status.read_up_to(bytes);
  if (!n || *n != sizeof code) return 0;
  std::memcpy(&code, bytes.data(), sizeof code);
  return code;
}

// Where one pipe's bytes go: a text grown as needed, or a byte buffer that
// never grows past its limit.
struct Sink {
  std::string* text = nullptr;
  std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t limit = 0;
  std::uint64_t total = 0;

  void append(const std::uint8_t* data, std::size_t size) {
    total += size;
    if (text != nullptr) {
      text->append(reinterpret_cast<const char*>(data), size);
      return;
    }
    const std::size_t room = limit - std::min(limit, bytes->size());
    bytes->insert(bytes->end(), data, data + std::min(size, room));
  }
};

// Reads both pipes at once until each reports its end, so that a child that
// fills one while we would be waiting on the other cannot stall; at the
// deadline (when there is one) the child is killed and reading stops.
// Gives 0 or the errno of the failure.
int drain(File& out, File& err, Sink& out_sink, Sink& err_sink, pid_t pid,
          std::optional<std::chrono::steady_clock::time_point> deadline, bool& killed) {
  std::array<std::uint8_t, 65536> buffer;
  File* files[2] = {&out, &err};
  Sink* sinks[2] = {&out_sink, &err_sink};
  for (;;) {
    pollfd polled[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!files[i]->is_open()) continue;
      polled[count] = {files[i]->descriptor(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) return 0;
    int wait_ms = -1;
    if (deadline && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);  // not yet reaped, so the number is still this child's
        killed = true;
        // What it started may still hold the pipes: the output ends here.
        return 0;
      }
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    const int ready = ::poll(polled, static_cast<nfds_t>(count), wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = which[k];
      auto n = files[i]->read_some(buffer);
      if (!n) {
        if (n.error().code() != EAGAIN) return n.error().code();
      } else if (*n > 0) {
        sinks[i]->append(buffer.data(), *n);
      } else {
        (void)files[i]->close();
      }
    }
  }
}

// Waits for the child's end; it is taken off the list of running children
// before it is reaped, so that its number is never signalled once reused.
std::expected<std::uint32_t, int> wait_for(pid_t pid, ChildProcesses* children, int& end_signal) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (children != nullptr) children->remove(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    end_signal = WTERMSIG(status);
    return 128u + static_cast<std::uint32_t>(end_signal);
  }
  return std::unexpected(ECHILD);
}

}  // namespace

void ChildProcesses::end_all() {
  std::lock_guard lock(lock_);
  closing_ = true;
  for (const pid_t pid : running_) ::kill(pid, SIGKILL);
}

bool ChildProcesses::closing() {
  std::lock_guard lock(lock_);
  return closing_;
}

bool ChildProcesses::add(pid_t pid) {
  std::lock_guard lock(lock_);
  running_.insert(pid);
  return closing_;
}

void ChildProcesses::remove(pid_t pid) {
  std::lock_guard lock(lock_);
  running_.erase(pid);
}

std::expected<ProcessOutput, SystemError> run_process_blocking(const std::filesystem::path& program,
                                                               const std::vector<std::string>& arguments,
                                                               const ProcessOptions& options) {
  ChildProcesses* const children = options.children;
  if (children != nullptr && children->closing()) return failure(ECANCELED);
  auto null_input = open_for_reading("/dev/null");
  if (!null_input) return std::unexpected(null_input.error());
  Pipe out;
  Pipe err;
  Pipe status;
  for (Pipe* pipe : {&out, &err, &status}) {
    if (int rc = make_pipe(*pipe)) return failure(rc);
  }

  // Everything the child needs is made before the vfork.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<int> kept = descriptors_named_by(arguments, options.handed_descriptor);
  const pid_t parent = ::getpid();

  int fork_error = 0;
  const pid_t pid = start_child(program.c_str(), argv.data(), parent, null_input->descriptor(), out.write.descriptor(),
                                err.write.descriptor(), options.handed_descriptor, kept, status.write.descriptor(),
                                fork_error);
  if (pid < 0) return failure(fork_error);
  const bool refused = children != nullptr && children->add(pid);
  // The exit began during the start: this one ends with the others.
  if (refused) ::kill(pid, SIGKILL);
  (void)out.write.close();
  (void)err.write.close();
  (void)status.write.close();
  (void)null_input->close();

  const int exec_error = exec_result(status.read);
  ProcessOutput output;
  Sink out_sink{options.output_bytes == nullptr ? &output.standard_output : nullptr, options.output_bytes,
                options.output_limit};
  Sink err_sink{&output.standard_error};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.time_limit.count() > 0) deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool killed = false;
  const int read_error =
      exec_error != 0 ? 0 : drain(out.read, err.read, out_sink, err_sink, pid, deadline, killed);
  output.standard_output_total = out_sink.total;
  // Closing our ends first lets a child still writing end on a broken pipe
  // instead of blocking forever while we wait for it.
  (void)out.read.close();
  (void)err.read.close();
  auto code = wait_for(pid, children, output.end_signal);
  if (exec_error != 0) return failure(exec_error);
  if (refused) return failure(ECANCELED);
  if (read_error != 0) return failure(read_error);
  if (!code) return failure(code.error());
  output.exit_code = *code;
  // A child that ended on its own just before the kill keeps its own result.
  output.time_limit_reached = killed && *code == 128u + SIGKILL;
  return output;
}

}  // namespace velmarind::platform
