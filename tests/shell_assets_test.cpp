// The built-in page table against the page's build output it was made from,
// and the asset server's request rules.

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/asset_table.hpp"
#include "shell/asset_server.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::shell {
namespace {

namespace fs = std::filesystem;
using config::ASSET_TABLE;
using config::AssetEntry;
using config::AssetTable;

const fs::path PAGE_DIST = VELMARIND_PAGE_DIST;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> file_bytes(const fs::path& path) { return testing::read_bytes(path); }

// Picks the first match in table order, so with several scripts or style sheets it gives the one
// whose key sorts first. The reference points into the table itself and is not a copy.
const AssetEntry& entry_with_extension(std::string_view extension) {
  const auto found = std::ranges::find_if(ASSET_TABLE.entries, [&](const AssetEntry& entry) {
    return entry.key.ends_with(extension);
  });
  EXPECT_NE(found, ASSET_TABLE.entries.end()) << "no " << extension << " in the table";
  return *found;
}

std::vector<std::uint8_t> compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  // Brotli reads size as the room in the buffer and writes back the length it used, which is why
  // the vector is cut down to size afterwards.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(ShellAssets, EveryFileOfThePageBuildIsInTheTableWithItsExactBytes) {
  std::vector<std::string> keys;
  for (const auto& item : fs::recursive_directory_iterator(PAGE_DIST)) {
    if (!item.is_regular_file()) continue;
    // Builds the key in the table's form: a file assets/a.js below the build directory becomes
    // "/assets/a.js", with forward slashes on any platform.
    const std::string key = "/" + item.path().lexically_relative(PAGE_DIST).generic_string();
    keys.push_back(key);
    const auto* entry = config::find_asset(ASSET_TABLE, key);
    // An ASSERT, because the entry is dereferenced on the next line.
    ASSERT_NE(entry, nullptr) << key;
    const auto bytes = decompress_asset(entry->compressed);
    ASSERT_TRUE(bytes) << key << ": " << bytes.error();
    EXPECT_EQ(*bytes, file_bytes(item.path())) << key;
  }
  // Directory iteration has no defined order, so the keys from disk are sorted first. The table's
  // keys are compared as they stand, so equality shows a missing file, a surplus entry and a wrong
  // order alike.
  std::ranges::sort(keys);
  std::vector<std::string> table_keys;
  for (const auto& entry : ASSET_TABLE.entries) table_keys.emplace_back(entry.key);
  EXPECT_EQ(table_keys, keys) << "the table holds exactly the build's files, sorted";
  EXPECT_TRUE(std::ranges::is_sorted(table_keys));
}

TEST(ShellAssets, EntryDocumentScriptAndStyleSheetAreThere) {
  ASSERT_NE(config::find_asset(ASSET_TABLE, "/index.html"), nullptr);
  const auto index = text_of(*decompress_asset(config::find_asset(ASSET_TABLE, "/index.html")->compressed));
  // The root holds the first view, drawn when the page was built, so text
  // shows with the first paint; the script takes it over.
  EXPECT_NE(index.find("<div id=\"root\"><div"), std::string::npos);
  EXPECT_NE(index.find("Soltá tus archivos o carpetas"), std::string::npos);
  // The keys come from the table by extension, so the check follows whatever file names the page
  // build produces.
  EXPECT_NE(index.find(entry_with_extension(".js").key), std::string::npos);
  EXPECT_NE(index.find(entry_with_extension(".css").key), std::string::npos);
  // The fonts the first view draws with come with the style sheet.
  for (const auto& entry : ASSET_TABLE.entries) {
    // The preload rule is checked for .ttf entries alone; a .woff2 entry is passed over here.
    if (!std::string_view(entry.key).ends_with(".ttf")) continue;
    EXPECT_NE(index.find("<link rel=\"preload\" as=\"font\" crossorigin href=\"" + std::string(entry.key) + "\">"),
              std::string::npos)
        << entry.key;
  }
}

TEST(ShellAssets, PageScriptHashIsTheSha256OfTheModuleScript) {
  const auto& script = entry_with_extension(".js");
  const auto bytes = *decompress_asset(script.compressed);
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, bytes.data(), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  // length goes in as the buffer's size and comes back as the number of bytes written, 32 for
  // SHA-256. Reading the digest closes the checksum to further updates.
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  // The single quotes are part of the value, since a content security policy writes a hash source
  // as 'sha256-...'. The Base64 text is copied into the expected string before it is freed.
  EXPECT_EQ(ASSET_TABLE.page_script_hash, std::string("'sha256-") + base64 + "'");
  g_free(base64);
}

TEST(ShellAssets, ContentTypesOfTheRealTable) {
  struct Case {
    std::string_view extension;
    std::string_view content_type;
  };
  // Also requires the real table to hold at least one file of each of these five types, because
  // entry_with_extension fails the test when it finds none.
  for (const auto& [extension, content_type] : {Case{".html", "text/html"}, Case{".js", "text/javascript"},
                                                 Case{".css", "text/css"}, Case{".woff2", "application/font-woff"},
                                                 Case{".ttf", "application/font-sfnt"}}) {
    const auto& entry = entry_with_extension(extension);
    const auto served = serve_asset(ASSET_TABLE, entry.key);
    ASSERT_TRUE(served) << entry.key;
    EXPECT_EQ(served->content_type, content_type) << entry.key;
  }
}

TEST(ShellAssets, RequestRulesOnTheRealTable) {
  const auto index = *decompress_asset(config::find_asset(ASSET_TABLE, "/index.html")->compressed);
  const std::string css(entry_with_extension(".css").key);
  const std::string js(entry_with_extension(".js").key);
  struct Case {
    std::string path;
    std::string key;
  };
  // Paths are decoded before the lookup (%69 is "i"), a closing slash is ignored, and a path that
  // matches nothing gets the entry document. "/index" would reach the same key by an added ".html"
  // or by the last fall-back; the test with its own table tells those two apart.
  const std::vector<Case> cases{
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/index", "/index.html"},
      {"/%69ndex.html", "/index.html"},
      {css + "/", css},
      {js, js},
      {"/assets/missing-XXXX.js", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    const auto served = serve_asset(ASSET_TABLE, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, key) << path;
  }
  const auto root = serve_asset(ASSET_TABLE, "/");
  EXPECT_EQ(root->bytes, index);
  EXPECT_EQ(root->content_type, "text/html");
  EXPECT_EQ(serve_asset(ASSET_TABLE, "/assets/missing-XXXX.js")->content_type, "text/html")
      << "an unknown asset falls back to the entry document, typed as HTML";
}

// A table of our own shows the two middle fall-backs, which the page's
// build does not exercise.
TEST(ShellAssets, FallBacksInTheirOrder) {
  const auto about = compress("about page");
  const auto docs = compress("docs index");
  const auto exact = compress("exact docs file");
  const auto index = compress("entry");
  // Kept in key order, the order the real table is held to above. The compressed vectors are named
  // locals, so they outlive every request made against the table.
  const std::vector<AssetEntry> entries{{"/about.html", about},
                                        {"/docs", exact},
                                        {"/guide/index.html", docs},
                                        {"/index.html", index}};
  const AssetTable table{entries, ""};
  struct Case {
    std::string_view path;
    std::string_view body;
  };
  // "/about" has no exact entry and is found as "/about.html". "/guide" has neither an exact entry
  // nor "/guide.html", so it reaches "/guide/index.html". "/docs" is a key as it stands, and
  // "/nothing/here" fails every step and ends at "/index.html".
  for (const auto& [path, body] : {Case{"/about", "about page"}, Case{"/about/", "about page"},
                                    Case{"/docs", "exact docs file"}, Case{"/guide", "docs index"},
                                    Case{"/guide/", "docs index"}, Case{"/%61bout", "about page"},
                                    Case{"/nothing/here", "entry"}}) {
    const auto served = serve_asset(table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(text_of(served->bytes), body) << path;
  }
}

TEST(ShellAssets, NoEntryDocumentMeansNotFound) {
  const auto bytes = compress("x");
  // With no "/index.html" in the table the last fall-back has nothing to serve, so the request
  // fails with NotFound.
  const std::vector<AssetEntry> entries{{"/a.js", bytes}};
  const auto served = serve_asset(AssetTable{entries, ""}, "/b.js");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().failure, AssetFailure::NotFound);
}

TEST(ShellAssets, StreamThatDoesNotDecompressFailsTheRequest) {
  const auto whole = compress(std::string(10000, 'a') + "tail");
  const std::vector<std::uint8_t> truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  std::vector<std::uint8_t> trailing = compress("entry");
  // The stream before this byte is complete and valid. Refusing it means the decoder must check
  // that all its input was used, not merely that it reached the end of a stream.
  trailing.push_back(0x00);
  for (const auto& stored : {truncated, garbage, trailing}) {
    const std::vector<AssetEntry> entries{{"/index.html", stored}};
    const auto served = serve_asset(AssetTable{entries, ""}, "/");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().failure, AssetFailure::Undecodable);
  }
}

TEST(ShellAssets, LargeEntryDecompressesAcrossManyWorkingBuffers) {
  std::string big;
  // Gives about 486,000 bytes of varied digits, the last number being 49999 * 7919 = 395942081, so
  // the output has to be gathered over many rounds and any lost or repeated block shows in the
  // comparison.
  for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919) + ",";
  const auto stored = compress(big);
  EXPECT_EQ(text_of(*decompress_asset(stored)), big);
}

TEST(ShellAssets, PercentDecodingKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  // An escape without two hexadecimal digits stays as text and decoding goes on right after it, so
  // the valid %41 still becomes "A".
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  // Decoding works byte by byte: the two escapes give the two bytes that make up "á" in UTF-8.
  EXPECT_EQ(percent_decode("%c3%a1"), "\xc3\xa1");
}

TEST(ShellAssets, ContentTypeBySignatureWhenTheExtensionSaysNothing) {
  const std::vector<std::uint8_t> woff2{'w', 'O', 'F', '2', 0, 1};
  const std::vector<std::uint8_t> sfnt{0, 1, 0, 0, 0, 9};
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::vector<std::uint8_t> other{1, 2, 3};
  // ".bin" has no type of its own, so the opening bytes decide: "wOF2" for WOFF2, 00 01 00 00 for
  // a TrueType font, and the PNG signature.
  EXPECT_EQ(content_type_for("/f.bin", woff2), "application/font-woff");
  EXPECT_EQ(content_type_for("/f.bin", sfnt), "application/font-sfnt");
  EXPECT_EQ(content_type_for("/f.bin", png), "image/png");
  // A known extension is enough by itself; these bytes match no signature.
  EXPECT_EQ(content_type_for("/f.svg", other), "image/svg+xml");
  EXPECT_EQ(content_type_for("/f.bin", other), "application/octet-stream");
  // The dot belongs to a directory name, so ".js" must not be taken for the file's extension.
  EXPECT_EQ(content_type_for("/dir.js/file", other), "application/octet-stream");
}

}  // namespace
}  // namespace velmarind::shell
