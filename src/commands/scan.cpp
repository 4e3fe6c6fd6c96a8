#include "commands/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "commands/classify.hpp"
#include "platform/files.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace velmarind::commands {

namespace fs = std::filesystem;

namespace {

// ---- The walk ----------------------------------------------------------

// What the walk keeps of a folder's listing: the folders to enter and the
// files kept, in the listing's order.
struct Listed {
  fs::path path;
  bool is_directory = false;
  std::uint64_t size = 0;
};

struct Frame {
  std::vector<Listed> entries;
  std::size_t next = 0;
  std::size_t depth = 0;  // of the entries
};

using platform::FolderListing;

// Lists one folder whole and closes it before anything below is entered,
// so a deep tree holds one folder open at a time. Sizes are read while
// listing, relative to the open folder, and only for the files kept. A
// folder that cannot be opened, and entries that vanish, are passed over.
std::optional<Frame> list_folder(const fs::path& folder, std::size_t depth, bool follow_link) {
  auto listing = FolderListing::open(folder, follow_link);
  if (!listing) return std::nullopt;
  Frame frame;
  frame.depth = depth;
  while (auto entry = listing->next()) {
    FolderListing::Type type = entry->type;
    std::optional<std::uint64_t> size;
    auto examine = [&] {
      auto status = listing->examine(entry->name);
      if (!status) return false;
      type = status->is_directory ? FolderListing::Type::Directory
             : status->is_link    ? FolderListing::Type::Link
                                  : FolderListing::Type::Other;
      size = status->size;
      return true;
    };
    if (type == FolderListing::Type::Unknown && !examine()) continue;

    fs::path path = folder / entry->name;
    if (type == FolderListing::Type::Directory) {
      frame.entries.push_back({std::move(path), true, 0});
      continue;
    }
    if (!keep_scan_entry({path, depth, false, type == FolderListing::Type::Link})) continue;
    if (!size && !examine()) continue;
    // It may have changed since it was listed; what it is now counts.
    if (type == FolderListing::Type::Directory) frame.entries.push_back({std::move(path), true, 0});
    if (type == FolderListing::Type::Other) frame.entries.push_back({std::move(path), false, *size});
  }
  return frame;
}

// The name as the page shows it; empty when the path has none.
std::string name_text(const fs::path& path) { return platform::path_text(path.filename()); }

// One identifier for each accepted file, all drawn at once.
std::vector<std::string> new_item_ids(std::size_t count) {
  auto ids = platform::new_uuids_v4(count);
  if (!ids) throw std::runtime_error(fmt::format("no se pudo obtener un identificador aleatorio: {}", ids.error().text()));
  return std::move(*ids);
}

}  // namespace

// ---- The classification pool ---------------------------------------------

// Several scans may classify at the same time; each call cuts its range into
// contiguous parts, and the workers take parts from every caller in the
// order they were handed in.
struct ClassificationPool::State {
  // Small parts keep every worker busy when a few files cost an ffprobe run.
  static constexpr std::size_t PARTS_PER_WORKER = 8;

  struct Batch {
    const std::function<void(std::size_t)>* body;
    std::size_t pending = 0;
    std::exception_ptr fault;
  };
  struct Part {
    Batch* batch;
    std::size_t begin;
    std::size_t end;
  };

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable part_done;
  std::deque<Part> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Under `mutex`: one worker per logical processor, started on first use.
  void start_workers() {
    if (!threads.empty()) return;
    const std::size_t count = std::max<std::size_t>(1, platform::logical_processor_count());
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping
      const Part part = queue.front();
      queue.pop_front();
      lock.unlock();
      std::exception_ptr fault;
      try {
        for (std::size_t i = part.begin; i < part.end; ++i) (*part.batch->body)(i);
      } catch (...) {
        fault = std::current_exception();
      }
      lock.lock();
      if (fault && !part.batch->fault) part.batch->fault = fault;
      if (--part.batch->pending == 0) part_done.notify_all();
    }
  }
};

ClassificationPool::ClassificationPool() : state_(std::make_unique<State>()) {}

ClassificationPool::~ClassificationPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
  for (auto& thread : state_->threads) thread.join();
}

void ClassificationPool::for_each_index_blocking(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  State& state = *state_;
  State::Batch batch{&body, 0, nullptr};
  {
    std::unique_lock lock(state.mutex);
    // A worker that cannot start is a fault for the task runner; those
    // already started serve this and later calls.
    state.start_workers();
    const std::size_t parts = std::min(count, state.threads.size() * State::PARTS_PER_WORKER);
    for (std::size_t i = 0; i < parts; ++i) {
      state.queue.push_back({&batch, count * i / parts, count * (i + 1) / parts});
    }
    batch.pending = parts;
    state.work_ready.notify_all();
    state.part_done.wait(lock, [&] { return batch.pending == 0; });
  }
  if (batch.fault) std::rethrow_exception(batch.fault);
}

bool keep_scan_entry(const WalkEntry& entry) {
  if (entry.is_directory || entry.is_link) return false;
  if (entry.depth == 0) return true;
  const fs::path name = entry.path.has_filename() ? entry.path.filename() : entry.path;
  const std::string text = platform::path_text(name);
  if (text.starts_with('.')) return false;
  const std::string lower = platform::lower_case_full(text);
  return std::ranges::find(SKIPPED_FILE_NAMES, lower) == SKIPPED_FILE_NAMES.end();
}

struct ScanWalk::State {
  std::vector<fs::path> roots;
  std::size_t next_root = 0;
  std::vector<Frame> frames;  // the folders being walked, innermost last
};

ScanWalk::ScanWalk(std::vector<fs::path> roots) : state_(std::make_unique<State>()) {
  state_->roots = std::move(roots);
}
ScanWalk::ScanWalk(ScanWalk&&) noexcept = default;
ScanWalk& ScanWalk::operator=(ScanWalk&&) noexcept = default;
ScanWalk::~ScanWalk() = default;

std::optional<ScannedFile> ScanWalk::next_scan_entry() {
  auto& frames = state_->frames;
  for (;;) {
    if (!frames.empty()) {
      Frame& top = frames.back();
      if (top.next == top.entries.size()) {
        frames.pop_back();
        continue;
      }
      Listed& entry = top.entries[top.next++];
      if (!entry.is_directory) return ScannedFile{std::move(entry.path), entry.size};
      // Depth first: a subfolder's contents come before its parent's next entry.
      auto below = list_folder(entry.path, top.depth + 1, false);
      if (below) frames.push_back(std::move(*below));
      continue;
    }

    if (state_->next_root == state_->roots.size()) return std::nullopt;
    const fs::path& root = state_->roots[state_->next_root++];
    auto status = platform::read_entry_metadata(root);
    if (!status) continue;
    const bool is_link = status->is_link;
    bool is_directory = status->is_directory;
    if (is_link) {
      // Followed only to learn whether a folder is behind it.
      auto target = platform::read_metadata(root);
      if (!target) continue;
      is_directory = target->is_directory;
    }
    if (is_directory) {
      auto listing = list_folder(root, 1, true);
      if (listing) frames.push_back(std::move(*listing));
      continue;
    }
    if (keep_scan_entry({root, 0, false, is_link})) return ScannedFile{root, status->size};
  }
}

ScanResult run_scan(const std::vector<fs::path>& paths) {
  ClassificationPool pool;
  return run_scan(engine::ToolSearch::system(), pool, paths);
}

ScanResult run_scan(const engine::ToolSearch& search, ClassificationPool& pool, const std::vector<fs::path>& paths) {
  std::vector<ScannedFile> files;
  ScanWalk walk(paths);
  while (auto file = walk.next_scan_entry()) files.push_back(std::move(*file));

  // Stored by position: result i is file i's, whichever worker ends first.
  std::vector<Classification> results(files.size());
  auto classify = [&](std::size_t i) { results[i] = classify_file(search, files[i].path); };
  if (files.size() == 1) {
    classify(0);
  } else if (files.size() > 1) {
    pool.for_each_index_blocking(files.size(), classify);
  }

  const auto accepted_count = static_cast<std::size_t>(std::ranges::count_if(
      results, [](const Classification& found) { return std::holds_alternative<Accepted>(found.outcome); }));
  std::vector<std::string> ids = new_item_ids(accepted_count);

  ScanResult result;
  result.items.reserve(accepted_count);
  result.rejected.reserve(files.size() - accepted_count);
  for (std::size_t i = 0; i < files.size(); ++i) {
    ScannedFile& file = files[i];
    Classification& found = results[i];
    if (const auto* rejected = std::get_if<Rejected>(&found.outcome)) {
      result.rejected.push_back({name_text(file.path), std::string(rejected->reason)});
      continue;
    }
    const auto& accepted = std::get<Accepted>(found.outcome);
    std::string name = name_text(file.path);
    result.items.push_back(engine::MediaItem{std::move(ids[result.items.size()]), std::move(file.path), std::move(name),
                                             std::move(found.ext), accepted.kind, accepted.isVideo, file.size});
  }
  return result;
}

std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments) {
  ClassificationPool pool;
  return scan_paths_command(arguments, engine::ToolSearch::system(), pool);
}

std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments, const engine::ToolSearch& tools,
                                                           ClassificationPool& pool) {
  auto paths = read_scan_paths_arguments(arguments);
  if (!paths) return std::unexpected(paths.error().text());
  auto written = write_scan_result(run_scan(tools, pool, *paths));
  if (!written) return std::unexpected(std::move(written.error().message));
  return std::move(*written);
}

}  // namespace velmarind::commands
