#pragma once
// Why a job failed, and what a job that did not fail gives back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/system_error.hpp"

namespace velmarind::engine {

class ConversionError {
 public:
  enum class Kind : std::uint8_t { Missing, Corrupt, Protected, Unsupported, NoAudio, EngineMissing, Failed, Io };

  static ConversionError missing() { return ConversionError(Kind::Missing); }
  static ConversionError corrupt() { return ConversionError(Kind::Corrupt); }
  static ConversionError protected_source() { return ConversionError(Kind::Protected); }
  static ConversionError unsupported() { return ConversionError(Kind::Unsupported); }
  static ConversionError no_audio() { return ConversionError(Kind::NoAudio); }
  static ConversionError engine_missing() { return ConversionError(Kind::EngineMissing); }
  static ConversionError failed(std::string text) {
    ConversionError e(Kind::Failed);
    e.text_ = std::move(text);
    return e;
  }
  static ConversionError io(platform::SystemError error) {
    ConversionError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  // The same error with what the library or helper said went wrong (its
  // own message, for the log only; the person sees the kind's text).
  ConversionError with_reason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }
  ConversionError with_reason(std::string reason) const& { return ConversionError(*this).with_reason(std::move(reason)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }            // Failed
  const platform::SystemError& system_error() const { return *io_; }  // Io
  const std::string& reason() const { return reason_; }        // empty when none was given

  // The reason says why, not what: two errors of the same kind and payload are equal.
  friend bool operator==(const ConversionError& a, const ConversionError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.io_ == b.io_;
  }

 private:
  explicit ConversionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<platform::SystemError> io_;
  std::string reason_;
};

struct Skipped {
  std::vector<std::string> notes;  // why, when the page should say it
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct Converted {
  std::vector<std::string> notes;
  // Signed, so it has room for an output larger than its source.
  std::int64_t bytesSaved = 0;
  bool reencoded = false;

  friend bool operator==(const Converted&, const Converted&) = default;
};

using JobOutcome = std::variant<Skipped, Converted>;

}  // namespace velmarind::engine
