#include "engine/output_names.hpp"

#include "engine/target_format.hpp"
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
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

ClaimedOutputPaths& ClaimedOutputPaths::instance() {
  static ClaimedOutputPaths claims;
  return claims;
}

void ClaimedOutputPaths::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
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

std::string output_extension(const std::string& target_format) {
  // A name that is no target keeps its own text; the job is refused later.
  const TargetFormat* format = find_target_format(target_format);
  return format ? std::string(format->extension) : target_format;
}

std::optional<fs::path> reserve_output_path(ClaimedOutputPaths& claims, const fs::path& output_dir,
                                            const std::string& stem, const std::string& extension,
                                            ConflictPolicy policy) {
  std::lock_guard lock(claims.mutex_);
  const fs::path plain = output_dir / (stem + "." + extension);
  auto claim = [&](const fs::path& candidate, std::string key) {
    claims.keys_.insert(std::move(key));
    return candidate;
  };

  std::string plain_key = output_path_key(plain);
  if (!claims.keys_.contains(plain_key) && policy != ConflictPolicy::Rename) {
    if (policy == ConflictPolicy::Skip && platform::exists_followed(plain)) return std::nullopt;
    return claim(plain, std::move(plain_key));
  }

  fs::path candidate = plain;
  for (std::uint64_t counter = 0;;) {
    if (!platform::exists_followed(candidate)) {
      std::string key = output_path_key(candidate);
      if (!claims.keys_.contains(key)) return claim(candidate, std::move(key));
    }
    ++counter;
    candidate = output_dir / (stem + "_" + std::to_string(counter) + "." + extension);
  }
}

}  // namespace velmarind::engine
