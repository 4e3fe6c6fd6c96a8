// The scan of a large drop: 100,000 files with listed extensions in 1,000
// folders, scanned and answered as scan_paths does (walk, classification,
// identifiers and the JSON answer), against `find` listing the same tree
// with sizes. Then one scan under strace, to confirm that no file of the
// tree is opened (only its folders are).
//
//   scan_bench [benchmark options]
//   scan_bench --scan-once <folder>   (what the strace check runs)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/scan.hpp"
#include "platform/json_value.hpp"
#include "platform/system_info.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmarind::commands::run_scan;

constexpr int FOLDERS = 1000;
constexpr int FILES_PER_FOLDER = 100;
constexpr const char* EXTENSIONS[] = {"jpg", "png", "heic", "cr2", "mp3", "flac", "wav", "mkv", "mp4", "txt"};

fs::path make_tree() {
  std::string pattern = (velmarind::platform::temp_folder() / "velmarind-scan-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path root = pattern;
  for (int folder = 0; folder < FOLDERS; ++folder) {
    const fs::path dir = root / ("carpeta" + std::to_string(folder));
    fs::create_directory(dir);
    for (int i = 0; i < FILES_PER_FOLDER; ++i) {
      const fs::path file = dir / ("archivo" + std::to_string(i) + "." + EXTENSIONS[i % std::size(EXTENSIONS)]);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) {
        std::perror(file.c_str());
        std::exit(1);
      }
      ::close(fd);
    }
  }
  return root;
}

// Runs a program with its standard output sent to /dev/null (or to `output`);
// gives its exit status, -1 when it could not start.
int run_program(const std::vector<std::string>& arguments, const char* output = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = 0;
  const int started = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void scan_tree(benchmark::State& state, const fs::path& root) {
  std::size_t files = 0;
  for (auto _ : state) {
    auto result = run_scan({root});
    files = result.items.size() + result.rejected.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

// What the page waits for: the call's arguments read, the scan, and the answer written.
void scan_paths_answer(benchmark::State& state, const fs::path& root) {
  velmarind::platform::JsonWriter call;
  call.begin_object().key("paths").begin_array().path(root).end_array().end_object();
  const auto arguments = velmarind::platform::parse_json(std::move(call).finish().value()).value();
  std::size_t bytes = 0;
  // The program's one pool, started before the clock runs.
  auto pool = velmarind::commands::WorkerPool::create(velmarind::platform::logical_processor_count()).value();
  for (auto _ : state) {
    auto answer = velmarind::commands::scan_paths_command(arguments, velmarind::engine::ToolSearch::system(), *pool);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

// The answer alone, from a scan made once.
void write_answer(benchmark::State& state, const fs::path& root) {
  const auto result = run_scan({root});
  for (auto _ : state) {
    auto written = velmarind::commands::write_scan_result(result);
    benchmark::DoNotOptimize(written);
  }
}

void find_tree(benchmark::State& state, const fs::path& root) {
  for (auto _ : state) {
    if (run_program({"find", root.string(), "-type", "f", "-printf", "%s %p\n"}) != 0) {
      state.SkipWithError("find did not run");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * FOLDERS * FILES_PER_FOLDER);
}

// One scan under strace: opens of the tree's files, and of its folders.
// Returns the file opens, or -1 when strace cannot be run.
int count_opened_files(const fs::path& root) {
  const fs::path log = root.parent_path() / (root.filename().string() + ".strace");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int status = run_program({"strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=open,openat,openat2", "-o", log.string(), self,
                                  "--scan-once", root.string()});
  if (status != 0) {
    std::printf("strace check not run: strace missing or refused (exit %d)\n", status);
    fs::remove(log);
    return -1;
  }
  int files = 0;
  int folders = 0;
  std::ifstream lines(log);
  const std::string prefix = "\"" + root.string() + "/";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(prefix) == std::string::npos && line.find("\"" + root.string() + "\"") == std::string::npos) continue;
    (line.find("O_DIRECTORY") != std::string::npos ? folders : files) += 1;
  }
  fs::remove(log);
  std::printf("strace over one scan of %d files: %d files of the tree opened, %d folders opened\n",
              FOLDERS * FILES_PER_FOLDER, files, folders);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--scan-once") {
    auto result = run_scan({fs::path(argv[2])});
    std::fprintf(stderr, "%zu items, %zu rejected\n", result.items.size(), result.rejected.size());
    return 0;
  }

  const fs::path root = make_tree();
  // Wall time: the scan's work is on the pool's threads, find's in a child.
  benchmark::RegisterBenchmark("scan_paths/100000_listed_files", scan_tree, root)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("scan_paths_answer/100000_listed_files", scan_paths_answer, root)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("write_scan_result/100000_items", write_answer, root)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("find_with_sizes/100000_files", find_tree, root)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const int opened = count_opened_files(root);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return opened > 0 ? 1 : 0;
}
