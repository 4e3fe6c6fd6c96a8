/*
 * Turns bytes from the kernel's random source into version-4 UUID texts. new_uuid_v4 asks
 * new_uuids_v4 for a single one, which fills a buffer of 16 bytes per UUID before it formats
 * anything, so a failed read returns the error and no text.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

namespace velmarind::platform {

namespace {

std::expected<void, SystemError> fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // A signal can interrupt the call, which is then retried; a read shorter than asked advances
    // `filled`, and the loop asks for the rest.
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::from_errno(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the 36 characters at `text`, whose hyphens are already there.
void write_uuid_text(std::span<std::uint8_t, 16> bytes, char* text) {
  // A random 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char HEX[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = HEX[bytes[i] >> 4];
    text[at++] = HEX[bytes[i] & 0x0F];
  }
}

}  // namespace

std::expected<std::string, SystemError> new_uuid_v4() { return new_uuids_v4(1); }

std::expected<std::string, SystemError> new_uuids_v4(std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 16);
  if (auto filled = fill_random(bytes); !filled) return std::unexpected(std::move(filled.error()));
  std::string texts(count * UUID_TEXT_LENGTH, '-');
  for (std::size_t i = 0; i < count; ++i) {
    // UUID 2 reads bytes 32 to 47 and writes characters 72 to 107.
    write_uuid_text(std::span<std::uint8_t, 16>(bytes.data() + i * 16, 16), texts.data() + i * UUID_TEXT_LENGTH);
  }
  return texts;
}

}  // namespace velmarind::platform
