#pragma once
// Running a helper program to its end with its output captured, in a way
// that never outlives the program: a child is killed when the thread that
// started it ends (the program closing or being killed), and the program's
// exit ends every child listed in its ChildProcesses.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/system_error.hpp"

namespace velmarind::platform {

struct ProcessOutput {
  std::uint32_t exit_code = 0;  // a child ended by a signal reads as 128 + the signal
  std::string standard_output;  // empty when it went to ProcessOptions::output_bytes
  std::string standard_error;
  std::uint64_t standard_output_total = 0;  // every byte written there, kept or not
  int end_signal = 0;  // the signal that ended the child; 0 when it exited on its own
  bool time_limit_reached = false;  // killed at ProcessOptions::time_limit; exit_code then reads 128 + 9
};

// The number under which the child finds the descriptor it is handed.
inline constexpr int HANDED_DESCRIPTOR = 3;

// The children being waited for, so that the program's exit can end them.
// Start-up makes one for the process and hands it to whatever starts helpers.
class ChildProcesses {
 public:
  ChildProcesses() = default;
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  // For the program's exit: kills every child still listed and refuses to
  // start any other from then on.
  void end_all();

  // run_process's own bookkeeping. `add` tells whether the exit has begun
  // (the child must then be killed at once).
  bool closing();
  bool add(pid_t pid);
  void remove(pid_t pid);

 private:
  std::mutex lock_;
  std::set<pid_t> running_;
  bool closing_ = false;
};

struct ProcessOptions {
  // Where the child is listed while it runs; a child listed nowhere still
  // ends with the thread that started it.
  ChildProcesses* children = nullptr;
  // A descriptor of ours the child gets as HANDED_DESCRIPTOR; none when -1.
  int handed_descriptor = -1;
  // When set, the standard output goes here instead, never past
  // `output_limit` bytes: what comes beyond is read and dropped, so a child
  // writing more than expected costs nothing.
  std::vector<std::uint8_t>* output_bytes = nullptr;
  std::size_t output_limit = 0;
  // How long the child may run before it is killed; zero for no limit.
  std::chrono::milliseconds time_limit{0};
};

// Starts the program with the arguments (passed unchanged; the program's
// path is its first), standard input from /dev/null, standard output and
// standard error each read whole, both at once, and waits for its end, or
// kills it at its time limit. The environment and the current folder are ours.
// An argument that is the descriptor path (platform::descriptor_path) of
// one of our open descriptors names the same file in the child: that
// descriptor, and no other but the handed one, stays open in this child at
// its own number.
// The error is the system's: NotFound when the program does not exist,
// ECANCELED once the program's exit has begun.
std::expected<ProcessOutput, SystemError> run_process_blocking(const std::filesystem::path& program,
                                                               const std::vector<std::string>& arguments,
                                                               const ProcessOptions& options = {});

}  // namespace velmarind::platform
