#include "engine/tools.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace velmarind::engine {

namespace fs = std::filesystem;

namespace {

using platform::ErrorKind;
using platform::SystemError;

std::unexpected<ConversionError> io_errno(int code) {
  return std::unexpected(ConversionError::io(SystemError::from_errno(code)));
}

std::optional<fs::path> init_helper_directory() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return std::nullopt;
  fs::path folder = executable.parent_path();
  if (folder.empty()) return std::nullopt;
  return folder;
}

// Closes on scope exit; the pipes are made close-on-exec so that children
// started by other threads at the same moment never hold our write ends.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return 0;
}

// Holds the spawn attributes and file actions; both must be destroyed.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

int prepare(SpawnSetup& setup, int out_fd, int err_fd) {
  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return rc;
  setup.actions_ready = true;
  if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO)) return rc;
  if (int rc = posix_spawnattr_init(&setup.attributes)) return rc;
  setup.attributes_ready = true;
  // The child starts with the signal state of a fresh process, whatever the
  // calling thread had blocked or ignored (a GUI often ignores SIGPIPE).
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults)) return rc;
  return posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Where one pipe's bytes go: a text grown as needed, or a byte buffer that
// never grows past the size its caller reserved (what comes beyond it is
// counted and dropped, so a child writing more than expected costs nothing).
struct Sink {
  std::string* text = nullptr;
  std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t limit = 0;
  std::uint64_t total = 0;

  void append(const char* data, std::size_t size) {
    total += size;
    if (text != nullptr) {
      text->append(data, size);
      return;
    }
    const std::size_t room = limit - std::min(limit, bytes->size());
    const auto* first = reinterpret_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), first, first + std::min(size, room));
  }
};

// Reads both pipes at once until each reports its end, so that a child that
// fills one while we would be waiting on the other cannot stall. Gives 0 or
// the errno of the failure.
int drain(Fd& out, Fd& err, Sink& out_sink, Sink& err_sink) {
  std::array<char, 65536> buffer;
  Fd* fds[2] = {&out, &err};
  Sink* sinks[2] = {&out_sink, &err_sink};
  for (;;) {
    pollfd polled[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      polled[count] = {fds[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) return 0;
    if (::poll(polled, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t n = ::read(fds[i]->get(), buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
}

// Waits for the child; gives its exit code, or the errno of the failure.
std::expected<std::uint32_t, int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return std::unexpected(ECHILD);
}

// The standard output goes to `bytes` when given, else into the output's text.
std::expected<ToolOutput, ConversionError> run_program(const fs::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       Sink* bytes = nullptr) {
  Pipe out;
  Pipe err;
  if (int rc = make_pipe(out)) return io_errno(rc);
  if (int rc = make_pipe(err)) return io_errno(rc);
  SpawnSetup setup;
  if (int rc = prepare(setup, out.write.get(), err.write.get())) return io_errno(rc);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  out.write.reset();
  err.write.reset();
  if (rc == ENOENT) return std::unexpected(ConversionError::engine_missing());
  if (rc != 0) return io_errno(rc);

  ToolOutput output;
  Sink text_out{&output.standard_output};
  Sink text_err{&output.standard_error};
  const int read_error = drain(out.read, err.read, bytes != nullptr ? *bytes : text_out, text_err);
  // Closing our ends first lets a child still writing end on a broken pipe
  // instead of blocking forever while we wait for it.
  out.read.reset();
  err.read.reset();
  auto code = wait_for(pid);
  if (read_error != 0) return io_errno(read_error);
  if (!code) return code.error() == ENOENT ? std::unexpected(ConversionError::engine_missing()) : io_errno(code.error());
  output.exit_code = *code;
  return output;
}

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

ConversionError failed_with_first_lines(std::string_view text) {
  std::string joined;
  const auto lines = collect_first_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += lines[i];
  }
  return ConversionError::failed(std::move(joined));
}

}  // namespace

const std::optional<fs::path>& helper_directory() {
  static const std::optional<fs::path> directory = init_helper_directory();
  return directory;
}

ToolSearch ToolSearch::system() {
  ToolSearch search;
  search.directory = helper_directory();
  if (const char* path = std::getenv("PATH")) {
    search.search_path = path;
  } else {
    // What execvp searches when PATH is unset.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size > 0) {
      std::string value(size, '\0');
      ::confstr(_CS_PATH, value.data(), size);
      value.resize(size - 1);
      search.search_path = value;
    }
  }
  return search;
}

std::optional<fs::path> find_tool(const ToolSearch& search, std::string_view name) {
  if (search.directory) {
    fs::path beside = *search.directory / name;
    if (platform::exists_followed(beside)) return beside;
  }
  // The PATH search as execvp does it: the first executable file wins; a
  // file found only without execute permission is still the one started, so
  // that its refusal is reported rather than taken for a missing program.
  std::optional<fs::path> refused;
  std::string_view rest = search.search_path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / name;
    auto metadata = platform::read_metadata(candidate);
    if (metadata && metadata->is_regular) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (!refused) refused = candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return refused;
}

std::expected<ToolOutput, ConversionError> run_tool(std::string_view name, const std::vector<std::string>& arguments) {
  return run_tool(ToolSearch::system(), name, arguments);
}

std::expected<ToolOutput, ConversionError> run_tool(const ToolSearch& search, std::string_view name,
                                                    const std::vector<std::string>& arguments) {
  auto program = find_tool(search, name);
  if (!program) return std::unexpected(ConversionError::engine_missing());
  return run_program(*program, arguments);
}

namespace {

std::expected<ToolOutput, ConversionError> checked(std::expected<ToolOutput, ConversionError> output,
                                                   bool source_protection) {
  if (!output) return output;
  if (output->exit_code != 0) {
    return std::unexpected(classify_tool_error(platform::lossy_utf8(output->standard_error), source_protection));
  }
  return output;
}

}  // namespace

std::expected<ToolOutput, ConversionError> run_tool_checked(const ToolSearch& search, std::string_view name,
                                                            const std::vector<std::string>& arguments,
                                                            bool source_protection) {
  return checked(run_tool(search, name, arguments), source_protection);
}

std::expected<std::uint64_t, ConversionError> run_tool_checked_into(const ToolSearch& search, std::string_view name,
                                                                    const std::vector<std::string>& arguments,
                                                                    bool source_protection,
                                                                    std::vector<std::uint8_t>& output,
                                                                    std::size_t expected_size) {
  auto program = find_tool(search, name);
  if (!program) return std::unexpected(ConversionError::engine_missing());
  output.clear();
  output.reserve(expected_size);
  Sink sink{nullptr, &output, expected_size};
  auto ran = checked(run_program(*program, arguments, &sink), source_protection);
  if (!ran) return std::unexpected(ran.error());
  return sink.total;
}

ConversionError classify_tool_error(std::string_view text, bool source_protection) {
  const std::string lower = platform::lower_case_full(text);
  if (contains(lower, "no such file")) return ConversionError::missing();
  if (contains(lower, "unknown encoder") || contains(lower, "encoder not found")) {
    return failed_with_first_lines(text);
  }
  if (contains(lower, "permission denied")) {
    return source_protection ? ConversionError::protected_source()
                             : ConversionError::io(SystemError::of_kind(ErrorKind::PermissionDenied));
  }
  if (contains(lower, "no space left")) {
    return ConversionError::io(SystemError::with_message(ErrorKind::Other, "disco lleno"));
  }
  if (contains(lower, "drm") || contains(lower, "encrypted")) return ConversionError::protected_source();
  // ffmpeg's concat reader refusing a list that names a file elsewhere: a
  // list of other files, refused like the ones it reads.
  if (contains(lower, "unsafe file name")) return ConversionError::unsupported();
  for (std::string_view phrase : {"invalid data", "moov atom not found", "end of file", "error while decoding",
                                  "failed to read frame", "invalid argument"}) {
    if (contains(lower, phrase)) return ConversionError::corrupt();
  }
  return failed_with_first_lines(text);
}

std::vector<std::string> collect_first_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (lines.size() < 3 && !text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(text);  // the piece after the last line feed, not empty here
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string tool_path_argument(const std::filesystem::path& path) {
  if (path.is_absolute() || path.empty()) return path.native();
  return "./" + path.native();
}

}  // namespace velmarind::engine
