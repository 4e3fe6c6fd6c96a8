/*
 * Turns a request path into a decompressed asset with its content type. serve_asset drives the
 * steps: resolve_asset decodes the path and tries a row of keys in the table, decompress_asset
 * unpacks the stored Brotli bytes, and content_type_for judges the result by name and leading
 * bytes. A failed lookup and a failed decompression come back as different AssetFailure values. No
 * state is kept between requests, so each one decompresses its asset anew.
 */
#include "shell/asset_server.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/core.h>

namespace velmarind::shell {

namespace {

// Size of one output step of the decoder, not a limit on the asset: larger results are gathered
// over several rounds.
constexpr std::size_t WORKING_BUFFER_BYTES = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a dot in the last path segment counts: "/v1.2/readme" has its dot at 3 and its last slash
// at 5, so it has no extension. Case is kept, so the comparisons in content_type_for match
// lower-case extensions only.
std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  return key.substr(dot + 1);
}

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

struct Signature {
  std::string_view bytes;
  std::string_view content_type;
};

// Signatures that contain zero bytes are given an explicit length, because a view built from a
// plain literal would end at the first zero.
constexpr std::array<Signature, 9> SIGNATURES{{
    {"wOF2", "application/font-woff"},
    {"wOFF", "application/font-woff"},
    {std::string_view("\x00\x01\x00\x00\x00", 5), "application/font-sfnt"},
    {"OTTO", "application/font-sfnt"},
    {"true", "application/font-sfnt"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF8", "image/gif"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
}};

struct Extension {
  std::string_view extension;
  std::string_view content_type;
};

// Reached only when no signature matched, as for SVG and WebP, which have no entry in the table
// above.
constexpr std::array<Extension, 12> EXTENSIONS{{
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "application/font-woff"},
    {"woff", "application/font-woff"},
    {"ttf", "application/font-sfnt"},
    {"otf", "application/font-sfnt"},
    {"txt", "text/plain"},
}};

}  // namespace

// Decodes in a single pass and never looks at its own output again: "%2541" becomes "%41", not
// "A". A cut-off escape such as "%4" at the end is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

const config::AssetEntry* resolve_asset(const config::AssetTable& table, std::string_view request_path) {
  // The slash is removed before decoding, so a trailing "%2F" is not taken for it and stays part
  // of the path.
  if (request_path.ends_with('/')) {
    request_path.remove_suffix(1);
  }
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  if (path.empty()) {
    path = "index.html";
  }
  // The first key found wins. "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html", so an unknown path gets the entry document, and nullptr is left for a table
  // that has none of the four.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                 std::string("/index.html")}) {
    if (const auto* entry = config::find_asset(table, key)) {
      return entry;
    }
  }
  return nullptr;
}

// Expects one complete Brotli stream and nothing after it. Empty input is reported as truncated,
// and the decoder is freed on every return.
std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(std::span<const std::uint8_t> stored) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) {
    return std::unexpected("no Brotli decoder");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(stored.size());
  std::array<std::uint8_t, WORKING_BUFFER_BYTES> chunk;
  const std::uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  while (true) {
    // Each round offers the whole chunk again, and only the part up to next_out is kept. An asset
    // of 10000 bytes arrives as 4096, 4096 and 1808.
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    bytes.insert(bytes.end(), chunk.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) {
        return std::unexpected("bytes after the end of the Brotli stream");
      }
      return bytes;
    }
    // All the input was handed over at the start, so a decoder that asks for more has met a
    // cut-off stream. The one result not tested here, a full output chunk, simply goes round
    // again.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected("truncated Brotli stream");
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return std::unexpected(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::string_view content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
  const auto extension = extension_of(key);
  if (extension == "html" || extension == "htm") {
    return "text/html";
  }
  if (extension == "js" || extension == "mjs") {
    return "text/javascript";
  }
  if (extension == "css") {
    return "text/css";
  }
  for (const auto& signature : SIGNATURES) {
    if (starts_with_bytes(bytes, signature.bytes)) {
      return signature.content_type;
    }
  }
  for (const auto& known : EXTENSIONS) {
    if (known.extension == extension) {
      return known.content_type;
    }
  }
  return "application/octet-stream";
}

std::expected<ServedAsset, AssetError> serve_asset(const config::AssetTable& table,
                                                   std::string_view request_path) {
  const auto* entry = resolve_asset(table, request_path);
  if (entry == nullptr) {
    return std::unexpected(AssetError{AssetFailure::NotFound, fmt::format("no asset for {}", request_path)});
  }
  auto bytes = decompress_asset(entry->compressed);
  if (!bytes) {
    return std::unexpected(
        AssetError{AssetFailure::Undecodable, fmt::format("asset {} does not decompress: {}", entry->key, bytes.error())});
  }
  // The signature test reads the bytes, so the type has to be settled before they are moved into
  // the result. The key remains a view, so its text must outlive the ServedAsset.
  const auto content_type = content_type_for(entry->key, *bytes);
  return ServedAsset{.key = entry->key, .content_type = content_type, .bytes = std::move(*bytes)};
}

}  // namespace velmarind::shell
