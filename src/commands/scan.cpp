#include "commands/scan.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace velmarind::commands {

namespace fs = std::filesystem;

namespace {

// ---- The walk ----------------------------------------------------------

using platform::FolderListing;

// One folder of the walk and what its listing kept, in the listing's order:
// the names one after another in one buffer, files with their sizes and
// folders with the node that lists them.
struct Folder {
  std::string path;
  std::size_t depth = 0;  // of its entries
  bool follow_link = false;
  struct Entry {
    std::uint32_t name_offset;
    std::uint32_t name_length;
    bool is_directory;
    std::uint64_t size;   // files
    std::size_t below;    // folders: the index of their node, once made
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& entry) const { return {names.data() + entry.name_offset, entry.name_length}; }
};

// A name below a folder, joined as path's operator/ joins it.
void append_joined(std::string& out, std::string_view folder, std::string_view name) {
  out.append(folder);
  if (!folder.empty() && folder.back() != '/') out.push_back('/');
  out.append(name);
}

// Lists one folder whole and closes it before anything below is entered.
// Sizes are read while listing, relative to the open folder, and only for
// the files kept. A folder that cannot be opened, and entries that vanish,
// are passed over.
void list_folder(Folder& folder) {
  auto listing = FolderListing::open(fs::path(folder.path), folder.follow_link);
  if (!listing) return;
  while (auto entry = listing->next_entry()) {
    FolderListing::Type type = entry->type;
    std::optional<std::uint64_t> size;
    auto examine = [&] {
      auto status = listing->examine(*entry);
      if (!status) return false;
      type = status->is_directory ? FolderListing::Type::Directory
             : status->is_link    ? FolderListing::Type::Link
                                  : FolderListing::Type::Other;
      size = status->size;
      return true;
    };
    if (type == FolderListing::Type::Unknown && !examine()) continue;
    if (type != FolderListing::Type::Directory) {
      if (!keep_scan_entry({entry->name, folder.depth, false, type == FolderListing::Type::Link})) continue;
      if (!size && !examine()) continue;
      // It may have changed since it was listed; what it is now counts.
      if (type == FolderListing::Type::Link || type == FolderListing::Type::Unknown) continue;
    }
    const std::string_view name = entry->name;
    folder.entries.push_back({static_cast<std::uint32_t>(folder.names.size()), static_cast<std::uint32_t>(name.size()),
                              type == FolderListing::Type::Directory, size.value_or(0), 0});
    folder.names.append(name);
  }
}

// One given path: a file kept as it is, a folder (or a link to one) walked.
struct Root {
  std::optional<std::uint64_t> file_size;  // a kept file
  std::optional<std::size_t> folder;       // the node of a walked folder
};

// The folders of one depth are listed together; their subfolders make the
// next depth. Folders hold their entries in listing order, so the depth-first
// order comes back when the tree is read out.
std::vector<Folder> list_all_folders(std::vector<Folder> folders, WorkerPool& pool) {
  std::vector<std::size_t> level(folders.size());
  for (std::size_t i = 0; i < level.size(); ++i) level[i] = i;
  while (!level.empty()) {
    if (level.size() == 1) {
      list_folder(folders[level.front()]);
    } else {
      pool.for_each_index(level.size(), [&](std::size_t i) { list_folder(folders[level[i]]); });
    }
    std::vector<std::size_t> next;
    for (const std::size_t at : level) {
      for (std::size_t e = 0; e < folders[at].entries.size(); ++e) {
        if (!folders[at].entries[e].is_directory) continue;
        Folder below;
        append_joined(below.path, folders[at].path, folders[at].name(folders[at].entries[e]));
        below.depth = folders[at].depth + 1;
        folders[at].entries[e].below = folders.size();
        next.push_back(folders.size());
        folders.push_back(std::move(below));  // `folders[at]` is looked up anew after this
      }
    }
    level = std::move(next);
  }
  return folders;
}

// Reads the tree out depth first: a subfolder's files come before its
// parent's next entry.
void read_out(const std::vector<Folder>& folders, std::size_t top, WalkListing& out) {
  struct Position {
    std::size_t folder;
    std::size_t next;
  };
  std::vector<Position> stack{{top, 0}};
  while (!stack.empty()) {
    Position& at = stack.back();
    const Folder& folder = folders[at.folder];
    if (at.next == folder.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Folder::Entry& entry = folder.entries[at.next++];
    if (entry.is_directory) {
      stack.push_back({entry.below, 0});
    } else {
      out.add(folder.path, folder.name(entry), entry.size);
    }
  }
}

// A pool for a scan that has none of the process's: one worker per logical processor.
std::unique_ptr<WorkerPool> own_pool() {
  return WorkerPool::started_on_first_use(std::max<std::size_t>(1, platform::logical_processor_count()));
}

// Files judged by name, or written into the reply, per share of the pool.
constexpr std::size_t FILES_PER_BLOCK = 4096;

std::size_t block_count(std::size_t files) { return (files + FILES_PER_BLOCK - 1) / FILES_PER_BLOCK; }

// body(block) for every block of `files`, the only one on the calling thread.
void for_each_block(WorkerPool& pool, std::size_t files, const std::function<void(std::size_t)>& body) {
  const std::size_t blocks = block_count(files);
  if (blocks == 1) {
    body(0);
  } else if (blocks > 1) {
    pool.for_each_index(blocks, body);
  }
}

std::size_t block_end(std::size_t block, std::size_t files) { return std::min(files, (block + 1) * FILES_PER_BLOCK); }

// The name as the page shows it; empty when the path has none.
std::string name_text(std::string_view name) { return platform::lossy_utf8(name); }

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::ranges::equal(text, lower, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

bool keep_scan_entry(const WalkEntry& entry) {
  if (entry.is_directory || entry.is_link) return false;
  if (entry.depth == 0) return true;
  // An invalid first byte becomes U+FFFD, never a dot.
  if (entry.name.starts_with('.')) return false;
  if (is_ascii(entry.name)) {
    return std::ranges::none_of(SKIPPED_FILE_NAMES, [&](std::string_view skipped) { return equals_ascii_lower(entry.name, skipped); });
  }
  // Other characters may lower-case to ASCII (the Kelvin sign to "k").
  const std::string lower = platform::lower_case_full(platform::lossy_utf8(entry.name));
  return std::ranges::find(SKIPPED_FILE_NAMES, lower) == SKIPPED_FILE_NAMES.end();
}

void WalkListing::add(std::string_view folder, std::string_view name, std::uint64_t size) {
  const std::size_t offset = bytes_.size();
  append_joined(bytes_, folder, name);
  push(offset, bytes_.size() - name.size() - offset, size);
}

void WalkListing::add_given(std::string_view path, std::uint64_t size) {
  const std::size_t offset = bytes_.size();
  bytes_.append(path);
  // A file given directly ends in its name (a trailing "/" would make it no file).
  const std::size_t slash = path.rfind('/');
  push(offset, slash == std::string_view::npos ? 0 : slash + 1, size);
}

void WalkListing::push(std::size_t offset, std::size_t name_start, std::uint64_t size) {
  const std::size_t length = bytes_.size() - offset;
  if (length > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("una ruta es demasiado larga");
  files_.push_back({offset, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(name_start), size});
}

void WalkListing::reserve(std::size_t files, std::size_t bytes) {
  files_.reserve(files);
  bytes_.reserve(bytes);
}

WalkListing walk_scan_paths(const std::vector<fs::path>& roots, WorkerPool& pool) {
  std::vector<Root> given(roots.size());
  std::vector<Folder> folders;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    const fs::path& root = roots[r];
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
      given[r].folder = folders.size();
      folders.push_back(Folder{.path = root.native(), .depth = 1, .follow_link = true, .names = {}, .entries = {}});
    } else if (keep_scan_entry({{}, 0, false, is_link})) {
      given[r].file_size = status->size;
    }
  }
  folders = list_all_folders(std::move(folders), pool);

  std::size_t files = 0;
  std::size_t bytes = 0;
  for (const Folder& folder : folders) {
    for (const Folder::Entry& entry : folder.entries) {
      if (entry.is_directory) continue;
      ++files;
      bytes += folder.path.size() + 1 + entry.name_length;
    }
  }
  WalkListing listing;
  listing.reserve(files + roots.size(), bytes + roots.size() * 64);
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (given[r].file_size) listing.add_given(roots[r].native(), *given[r].file_size);
    if (given[r].folder) read_out(folders, *given[r].folder, listing);
  }
  return listing;
}

struct ScanWalk::State {
  std::vector<fs::path> roots;
  std::unique_ptr<WorkerPool> pool = own_pool();
  std::optional<WalkListing> listing;
  std::size_t next = 0;
};

ScanWalk::ScanWalk(std::vector<fs::path> roots) : state_(std::make_unique<State>()) {
  state_->roots = std::move(roots);
}
ScanWalk::ScanWalk(ScanWalk&&) noexcept = default;
ScanWalk& ScanWalk::operator=(ScanWalk&&) noexcept = default;
ScanWalk::~ScanWalk() = default;

std::optional<ScannedFile> ScanWalk::next_scan_entry() {
  if (!state_->listing) state_->listing = walk_scan_paths(state_->roots, *state_->pool);
  if (state_->next == state_->listing->size()) return std::nullopt;
  const std::size_t i = state_->next++;
  return ScannedFile{fs::path(state_->listing->path(i)), state_->listing->size_of(i)};
}

ScanAnswer scan_answer(const engine::ToolSearch& search, const std::vector<fs::path>& paths, WorkerPool& pool) {
  ScanAnswer answer;
  answer.files = walk_scan_paths(paths, pool);
  const WalkListing& files = answer.files;

  // Stored by position: result i is file i's, whichever worker ends first.
  // Names decide for most files and cost nothing, so they are judged in
  // large blocks; the files left to open (and perhaps to probe) are shared
  // out one by one, since any of them may take an ffprobe run.
  answer.found.resize(files.size());
  std::vector<std::uint8_t> decided(files.size(), 0);
  for_each_block(pool, files.size(), [&](std::size_t block) {
    for (std::size_t i = block * FILES_PER_BLOCK; i < block_end(block, files.size()); ++i) {
      if (auto found = classify_by_name(files.name(i))) {
        answer.found[i] = std::move(*found);
        decided[i] = 1;
      }
    }
  });
  std::vector<std::size_t> to_open;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (decided[i] == 0) to_open.push_back(i);
  }
  auto by_content = [&](std::size_t k) {
    answer.found[to_open[k]] = classify_file(search, fs::path(files.path(to_open[k])));
  };
  if (to_open.size() == 1) {
    by_content(0);
  } else if (to_open.size() > 1) {
    pool.for_each_index(to_open.size(), by_content);
  }

  const auto accepted = static_cast<std::size_t>(std::ranges::count_if(
      answer.found, [](const Classification& found) { return std::holds_alternative<Accepted>(found.outcome); }));
  auto ids = platform::new_uuids_v4(accepted);
  if (!ids) throw std::runtime_error(fmt::format("no se pudo obtener un identificador aleatorio: {}", ids.error().text()));
  answer.ids = std::move(*ids);
  return answer;
}

ScanResult scan_result(ScanAnswer answer) {
  ScanResult result;
  const std::size_t accepted = answer.ids.size() / platform::UUID_TEXT_LENGTH;
  result.items.reserve(accepted);
  result.rejected.reserve(answer.files.size() - accepted);
  for (std::size_t i = 0; i < answer.files.size(); ++i) {
    Classification& found = answer.found[i];
    if (const auto* rejected = std::get_if<Rejected>(&found.outcome)) {
      result.rejected.push_back({name_text(answer.files.name(i)), std::string(rejected->reason)});
      continue;
    }
    const auto& kind = std::get<Accepted>(found.outcome);
    const std::string_view id =
        std::string_view(answer.ids).substr(result.items.size() * platform::UUID_TEXT_LENGTH, platform::UUID_TEXT_LENGTH);
    result.items.push_back(engine::MediaItem{std::string(id), fs::path(answer.files.path(i)),
                                             name_text(answer.files.name(i)), std::move(found.ext), kind.kind,
                                             kind.isVideo, answer.files.size_of(i)});
  }
  return result;
}

std::expected<std::string, JsonWriteError> write_scan_answer(const ScanAnswer& answer, WorkerPool& pool) {
  const WalkListing& files = answer.files;
  std::string lossy;
  const auto shown_name = [&files](std::size_t i, std::string& lossy_name) -> std::string_view {
    const std::string_view name = files.name(i);
    if (platform::is_valid_utf8(name)) return name;
    lossy_name = name_text(name);
    return lossy_name;
  };
  // The accepted files' records are written in blocks side by side (at half
  // a million files the writing alone took longer than the walk), each into
  // room taken here: text made in the pool's own arenas stayed with the
  // process after it was freed. A block's identifiers follow the files
  // accepted before it, in walk order.
  const std::size_t blocks = block_count(files.size());
  std::vector<std::size_t> first_id(blocks + 1, 0);
  std::vector<std::expected<std::string, JsonWriteError>> items(blocks);
  for (std::size_t block = 0; block < blocks; ++block) {
    std::size_t accepted = 0;
    std::size_t room = 2;
    for (std::size_t i = block * FILES_PER_BLOCK; i < block_end(block, files.size()); ++i) {
      if (!std::holds_alternative<Accepted>(answer.found[i].outcome)) continue;
      ++accepted;
      // The keys, texts and identifier around the path, name and extension; escapes may still grow it.
      room += 150 + files.path(i).size() + 2 * files.name(i).size();
    }
    first_id[block + 1] = first_id[block] + accepted;
    items[block] = std::string();
    items[block]->reserve(room);
  }
  for_each_block(pool, files.size(), [&](std::size_t block) {
    platform::JsonWriter list(std::move(*items[block]));
    list.begin_array();
    std::size_t id = first_id[block];
    std::string lossy_name;
    for (std::size_t i = block * FILES_PER_BLOCK; i < block_end(block, files.size()); ++i) {
      const Classification& found = answer.found[i];
      const auto* kind = std::get_if<Accepted>(&found.outcome);
      if (kind == nullptr) continue;
      const std::string_view text =
          std::string_view(answer.ids).substr(id++ * platform::UUID_TEXT_LENGTH, platform::UUID_TEXT_LENGTH);
      write_media_item(list, MediaItemView{text, files.path(i), shown_name(i, lossy_name), found.ext, kind->kind,
                                           kind->isVideo, files.size_of(i)});
    }
    items[block] = std::move(list.end_array()).finish();
  });
  std::size_t size = 64;
  for (const auto& list : items) {
    if (!list) return std::unexpected(list.error());
    size += list->size();
  }
  // Far fewer, and short: written here, after the blocks.
  platform::JsonWriter rejected_list;
  rejected_list.begin_array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto* rejected = std::get_if<Rejected>(&answer.found[i].outcome);
    if (rejected != nullptr) write_rejected_item(rejected_list, shown_name(i, lossy), rejected->reason);
  }
  auto rejected = std::move(rejected_list.end_array()).finish();
  if (!rejected) return std::unexpected(std::move(rejected.error()));

  // One list of the blocks' lists, each "[…]" with its elements inside; a
  // block is let go once copied, so the answer is not held twice over.
  std::string out;
  out.reserve(size + rejected->size());
  out += "{\"items\":[";
  for (auto& list : items) {
    if (list->size() > 2) {
      if (out.back() != '[') out += ',';
      out.append(*list, 1, list->size() - 2);
    }
    std::string().swap(*list);
  }
  out += "],\"rejected\":";
  out += *rejected;
  out += '}';
  return out;
}

ScanResult run_scan(const std::vector<fs::path>& paths) {
  return run_scan(engine::ToolSearch::system(), *own_pool(), paths);
}

ScanResult run_scan(const engine::ToolSearch& search, WorkerPool& pool, const std::vector<fs::path>& paths) {
  return scan_result(scan_answer(search, paths, pool));
}

std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments) {
  return scan_paths_command(arguments, engine::ToolSearch::system(), *own_pool());
}

std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments, const engine::ToolSearch& tools,
                                                           WorkerPool& pool) {
  auto paths = read_scan_paths_arguments(arguments);
  if (!paths) return std::unexpected(paths.error().text());
  std::expected<std::string, JsonWriteError> written;
  {
    const ScanAnswer answer = scan_answer(tools, *paths, pool);
    written = write_scan_answer(answer, pool);
  }
  if (!written) return std::unexpected(std::move(written.error().message));
  return std::move(*written);
}

}  // namespace velmarind::commands
