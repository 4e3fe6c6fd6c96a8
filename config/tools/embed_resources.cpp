// Build-time generator: turns the page's build output into the asset table
// (every file Brotli-compressed) and a single file into a byte array, both as
// C++ sources compiled into the executable.
//
//   embed_resources table <page-dist-folder> <output.cpp>
//   embed_resources blob <file> <symbol> <output.cpp>

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the output only when it changes, so that an unchanged page does
// not recompile the table.
bool write_if_changed(const fs::path& path, const std::string& text) {
  if (const auto old = read_file(path); old && *old == text) {
    return true;
  }
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostringstream& out, const std::string& name, std::string_view bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[" << std::max<std::size_t>(bytes.size(), 1)
      << "] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) {
      out << "\n ";
    }
    char hex[6];
    std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes[i]));
    out << hex;
  }
  out << "\n};\n";
}

std::optional<std::string> brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string sha256_base64(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* text = g_base64_encode(digest, length);
  std::string result = text;
  g_free(text);
  return result;
}

// The module script that the entry document loads.
std::optional<std::string> page_script_key(const std::string& index_html) {
  static const std::regex script_tag(R"(<script\b[^>]*>)", std::regex::icase);
  static const std::regex source(R"(\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
  for (auto it = std::sregex_iterator(index_html.begin(), index_html.end(), script_tag);
       it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    std::smatch found;
    if (std::regex_search(tag, found, source)) {
      std::string key = found[1].str();
      if (key.starts_with("./")) {
        key.erase(0, 1);
      }
      if (!key.starts_with("/")) {
        key.insert(0, "/");
      }
      return key;
    }
  }
  return std::nullopt;
}

int make_table(const fs::path& dist, const fs::path& output) {
  struct File {
    std::string key;
    std::string bytes;
  };
  std::vector<File> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dist, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) {
      continue;
    }
    auto bytes = read_file(it->path());
    if (!bytes) {
      std::cerr << "embed_resources: cannot read " << it->path() << "\n";
      return 1;
    }
    files.push_back({"/" + it->path().lexically_relative(dist).generic_string(), std::move(*bytes)});
  }
  if (error) {
    std::cerr << "embed_resources: cannot walk " << dist << ": " << error.message() << "\n";
    return 1;
  }
  std::ranges::sort(files, {}, &File::key);
  const auto index = std::ranges::find(files, std::string("/index.html"), &File::key);
  if (index == files.end()) {
    std::cerr << "embed_resources: " << dist << " holds no index.html\n";
    return 1;
  }
  std::string hash;
  if (const auto script = page_script_key(index->bytes)) {
    const auto found = std::ranges::find(files, *script, &File::key);
    if (found == files.end()) {
      std::cerr << "embed_resources: index.html loads " << *script << ", which is missing\n";
      return 1;
    }
    hash = "'sha256-" + sha256_base64(found->bytes) + "'";
  }

  std::ostringstream out;
  out << "// Generated by embed_resources from the page's build output; do not edit.\n"
         "#include \"config/asset_table.hpp\"\n\n#include <array>\n\n"
         "namespace velmarind::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto compressed = brotli(files[i].bytes);
    if (!compressed) {
      std::cerr << "embed_resources: cannot compress " << files[i].key << "\n";
      return 1;
    }
    out << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes\n";
    write_bytes(out, "asset_" + std::to_string(i), *compressed);
    files[i].bytes = std::to_string(compressed->size());
  }
  out << "\nconstexpr std::array<AssetEntry, " << files.size() << "> ENTRIES{{\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << c_string(files[i].key) << ", {asset_" << i << ", " << files[i].bytes << "}},\n";
  }
  out << "}};\n\n}  // namespace\n\nconst AssetTable ASSET_TABLE{ENTRIES, " << c_string(hash)
      << "};\n\n}  // namespace velmarind::config\n";
  return write_if_changed(output, out.str()) ? 0 : 1;
}

int make_blob(const fs::path& file, const std::string& symbol, const fs::path& output) {
  const auto bytes = read_file(file);
  if (!bytes) {
    std::cerr << "embed_resources: cannot read " << file << "\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated by embed_resources from " << file.filename().string() << "; do not edit.\n"
      << "#include \"config/asset_table.hpp\"\n\nnamespace velmarind::config {\nnamespace {\n\n";
  write_bytes(out, "blob", *bytes);
  out << "\n}  // namespace\n\nconst std::span<const std::uint8_t> " << symbol << "{blob, "
      << bytes->size() << "};\n\n}  // namespace velmarind::config\n";
  return write_if_changed(output, out.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "table") {
    return make_table(args[1], args[2]);
  }
  if (args.size() == 4 && args[0] == "blob") {
    return make_blob(args[1], args[2], args[3]);
  }
  std::cerr << "usage: embed_resources table <folder> <output.cpp>\n"
               "       embed_resources blob <file> <symbol> <output.cpp>\n";
  return 2;
}
