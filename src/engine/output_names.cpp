/*
 * Picks and claims output names under one lock, so that no other job can come between testing a
 * name and taking it. The path helpers turn a path into a stem, an extension, a partial name and a
 * case-blind key. NameSearch joins them with the disk and the claims: it builds a candidate, tests
 * it, stores its keys and fills the reservation. start_run has to come before the run's
 * reservations, because overwriting is decided against the sources it recorded. A reservation's
 * counter lets a later call continue the numbering.
 */
#include "engine/output_names.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmarind::engine {

namespace {

// The last component as the walk of a path sees it: trailing separators and
// "." components do not count; ".." and a root have none.
std::optional<std::string> last_component(const fs::path& path) {
  std::string text = path.native();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Removing one kind of ending can uncover the other, so the loop starts over: "a/b/./" becomes
    // "a/b/." and then "a/b". A bare "/." shrinks to nothing and has no component.
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  if (text.empty() || text == "/" || text == ".") return std::nullopt;
  auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};

StemAndExtension split_name(const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot does not start an extension: ".profile" is all stem, while "a.tar.gz" splits
  // into "a.tar" and "gz".
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

void ClaimedOutputPaths::start_run(const std::vector<JobSpec>& jobs) {
  std::set<FileIdentity> sources;
  for (const JobSpec& job : jobs) {
    // Read before the lock is taken, so a slow disk does not hold up threads asking about claims.
    if (auto found = platform::read_metadata(job.item.path)) sources.emplace(found->device, found->inode);
  }
  std::lock_guard lock(mutex_);
  keys_.clear();
  sources_ = std::move(sources);
}

void ClaimedOutputPaths::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  sources_.clear();
}

bool ClaimedOutputPaths::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

std::string output_path_key(const fs::path& path) { return platform::lower_case_full(path.native()); }

std::optional<std::string> file_stem_text(const fs::path& path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  return platform::lossy_utf8(split_name(*name).stem);
}

std::string extension_text(const fs::path& path) {
  auto name = last_component(path);
  if (!name) return {};
  return platform::lossy_utf8(split_name(*name).extension.value_or(""));
}

fs::path partial_path_for(const fs::path& output_path) {
  std::string name = ".";
  name += file_stem_text(output_path).value_or("");
  name += ".partial.";
  name += extension_text(output_path);
  return output_path.parent_path() / name;
}

std::string output_file_name(const std::string& stem, const std::string& extension, std::uint64_t counter) {
  const std::string suffix = counter == 0 ? std::string() : "_" + std::to_string(counter);
  // ".{stem}{suffix}.partial.{ext}" is the longest name the job makes.
  const std::size_t fixed = 10 + suffix.size() + extension.size();
  // With "jpg" and counter 12, fixed is 10 + 3 + 3 = 16 and the stem gets 239 bytes: the output
  // name is then at most 246 bytes and its partial name 255. The comparison keeps the unsigned
  // subtraction from wrapping.
  const std::size_t room = fixed < NAME_LIMIT ? NAME_LIMIT - fixed : 0;
  std::string name(platform::cut_at_character_boundary(stem, room));
  name += suffix;
  name += '.';
  name += extension;
  return name;
}

// The numbering search and the claim, with the lock held by the caller.
struct NameSearch {
  ClaimedOutputPaths& claims;
  Reservation& reservation;

  static std::mutex& lock_of(ClaimedOutputPaths& c) { return c.mutex_; }
  // An output name and its partial name are claimed together, so that no
  // job's output is ever another job's partial file (".x.partial.jpg" to
  // webp beside x.jpg).
  bool claimed(const fs::path& path) const {
    // Reads keys_ directly, since contains() would lock the same non-recursive mutex a second
    // time.
    return claims.keys_.contains(output_path_key(path)) || claims.keys_.contains(output_path_key(partial_path_for(path)));
  }

  fs::path candidate(std::uint64_t counter) const {
    return reservation.output_dir / output_file_name(reservation.stem, reservation.extension, counter);
  }
  void claim(fs::path path) {
    claims.keys_.insert(output_path_key(path));
    claims.keys_.insert(output_path_key(partial_path_for(path)));
    reservation.path = std::move(path);
  }
  // From `counter` on: the first name where nothing exists and that no job claimed.
  void number_from(std::uint64_t counter) {
    // With a.jpg on disk and a_1.jpg claimed, a search from 0 ends at a_2.jpg and counter 2.
    for (;; ++counter) {
      fs::path path = candidate(counter);
      if (platform::exists_followed(path) || claimed(path)) continue;
      reservation.counter = counter;
      claim(std::move(path));
      return;
    }
  }
  bool is_source(const platform::FileMetadata& found, const std::optional<FileIdentity>& own) const {
    const FileIdentity identity{found.device, found.inode};
    return claims.sources_.contains(identity) || (own && *own == identity);
  }
};

std::optional<Reservation> reserve_output_path(ClaimedOutputPaths& claims, const fs::path& output_dir,
                                               const std::string& stem, const std::string& extension,
                                               ConflictPolicy policy, std::optional<FileIdentity> own_source) {
  std::lock_guard lock(NameSearch::lock_of(claims));
  Reservation reservation{{}, false, false, output_dir, stem, extension, 0};
  NameSearch search{claims, reservation};
  const fs::path plain = search.candidate(0);

  // Rename passes this block by, and so does a plain name that another job claimed, whatever the
  // policy. Both go to the numbering, which tries the plain name first.
  if (!search.claimed(plain) && policy != ConflictPolicy::Rename) {
    auto existing = platform::read_metadata(plain);
    if (policy == ConflictPolicy::Skip && existing) return std::nullopt;
    if (!existing) {
      search.claim(plain);
      return reservation;
    }
    // Overwrite means replacing earlier outputs, never the originals.
    if (!search.is_source(*existing, own_source)) {
      reservation.replaces = true;
      search.claim(plain);
      return reservation;
    }
    reservation.kept_source = true;
  }
  search.number_from(0);
  return reservation;
}

void reserve_next_output_path(ClaimedOutputPaths& claims, Reservation& reservation) {
  std::lock_guard lock(NameSearch::lock_of(claims));
  reservation.replaces = false;
  // Starts one past the number that turned out to be taken. The earlier claims stay in the set, so
  // no other job tries those names again.
  NameSearch{claims, reservation}.number_from(reservation.counter + 1);
}

}  // namespace velmarind::engine
