/*
 * Makes version-4 UUIDs out of bytes from getrandom. new_uuids_v4 fills one buffer with 16 bytes
 * for each identifier, then uuid_text sets the fixed bits and formats each slice; new_uuid_v4 is a
 * batch of one. If the fill fails, the whole batch is dropped and the system's error is returned.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <span>

namespace velmarind::platform {

namespace {

std::expected<void, SystemError> fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
  // goes on from `filled` until the buffer is full.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::from_errno(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::string uuid_text(std::span<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char HEX[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The text starts as 36 dashes, so stepping over a position leaves a dash there: after four
    // bytes `at` is 8, and the fifth byte is written at 9 and 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    text[at++] = HEX[bytes[i] >> 4];
    text[at++] = HEX[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::expected<std::string, SystemError> new_uuid_v4() {
  auto ids = new_uuids_v4(1);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::move(ids->front());
}

std::expected<std::vector<std::string>, SystemError> new_uuids_v4(std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 16);
  if (auto filled = fill_random(bytes); !filled) return std::unexpected(std::move(filled.error()));
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(uuid_text(std::span<std::uint8_t, 16>(bytes.data() + i * 16, 16)));
  }
  return ids;
}

}  // namespace velmarind::platform
