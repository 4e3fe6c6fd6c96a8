/*
 * Describes failures as a kind plus a text, whether they come from errno or from the program
 * itself. from_errno looks up the kind and the system's message at once, while the other makers
 * take the kind from their caller. The form each maker sets decides where text finds its words,
 * and a wrapped error passes that question to the one inside it.
 */
#include "platform/system_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace velmarind::platform {

namespace {

// Indexed by the number of the ErrorKind, so the order must match the enum exactly. A kind added
// there needs its name at the same place here and a larger count; a missing name would read as
// empty text.
constexpr std::array<std::string_view, 44> KIND_NAMES = {
    "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
    "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
    "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
    "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
    "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
    "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
    "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
    "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles",
    "InputOutputError", "Other", "Uncategorized",
};

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  return KIND_NAMES[static_cast<std::size_t>(kind)];
}

// Several codes can share a kind, and SystemError keeps the number beside it. InvalidData,
// WriteZero, UnexpectedEof and Other come from no errno here.
ErrorKind error_kind_from_errno(int code) {
  using K = ErrorKind;
  switch (code) {
    case ENOENT: return K::NotFound;
    case EACCES: case EPERM: return K::PermissionDenied;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EHOSTUNREACH: return K::HostUnreachable;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ECONNABORTED: return K::ConnectionAborted;
    case ENOTCONN: return K::NotConnected;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case ENETDOWN: return K::NetworkDown;
    case EPIPE: return K::BrokenPipe;
    case EEXIST: return K::AlreadyExists;
    // EWOULDBLOCK is the same number on Linux, so a case of its own would not compile.
    case EAGAIN: return K::WouldBlock;
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EROFS: return K::ReadOnlyFilesystem;
    case ELOOP: return K::FilesystemLoop;
    case ESTALE: return K::StaleNetworkFileHandle;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case ENOSPC: return K::StorageFull;
    case ESPIPE: return K::NotSeekable;
    case EDQUOT: return K::QuotaExceeded;
    case EFBIG: return K::FileTooLarge;
    case EBUSY: return K::ResourceBusy;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EDEADLK: return K::Deadlock;
    case EXDEV: return K::CrossesDevices;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case E2BIG: return K::ArgumentListTooLong;
    case EINTR: return K::Interrupted;
    case ENOSYS: case EOPNOTSUPP: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    case EINPROGRESS: return K::InProgress;
    case EMFILE: case ENFILE: return K::TooManyOpenFiles;
    case EIO: return K::InputOutputError;
    // Any code not listed, 0 included.
    default: return K::Uncategorized;
  }
}

std::string system_message(int code) {
  std::array<char, 256> buffer{};
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  std::string text = strerror_r(code, buffer.data(), buffer.size());
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
  // Trailing white space is gone by now, so text can put the number right behind the message.
  return text;
}

// Takes the code as an argument, so later calls may change errno freely. ENOENT gives NotFound and
// the text "No such file or directory (os error 2)".
SystemError SystemError::from_errno(int code) {
  SystemError e;
  e.form_ = Form::Os;
  e.code_ = code;
  e.kind_ = error_kind_from_errno(code);
  e.message_ = system_message(code);
  return e;
}

// The message stays empty; text gives the name of the kind instead.
SystemError SystemError::of_kind(ErrorKind kind) {
  SystemError e;
  e.form_ = Form::Kind;
  e.kind_ = kind;
  return e;
}

SystemError SystemError::with_message(ErrorKind kind, std::string message) {
  SystemError e;
  e.form_ = Form::Message;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

SystemError SystemError::wrapping(ErrorKind kind, SystemError inner) {
  SystemError e;
  e.form_ = Form::Custom;
  e.kind_ = kind;
  // A class cannot hold itself by value, hence the pointer. Copies of the error share one inner
  // error, which is safe to share because it is const.
  e.inner_ = std::make_shared<const SystemError>(std::move(inner));
  return e;
}

std::string SystemError::text() const {
  switch (form_) {
    case Form::Os: return message_ + " (os error " + std::to_string(code_) + ")";
    case Form::Kind: return std::string(error_kind_name(kind_));
    case Form::Message: return message_;
    // wrapping sets this form and inner_ together, so the pointer is there. The outer kind does
    // not show in the text.
    case Form::Custom: return inner_->text();
  }
  return {};
}

// The form counts too: from_errno(EACCES) differs from of_kind(PermissionDenied) although the
// kinds agree.
bool operator==(const SystemError& a, const SystemError& b) {
  if (a.form_ != b.form_ || a.kind_ != b.kind_ || a.code_ != b.code_ || a.message_ != b.message_) {
    return false;
  }
  // With a null on either side, the errors are equal only if both are null. Otherwise the contents
  // are compared, so two errors wrapped separately can be equal.
  if (!a.inner_ || !b.inner_) return a.inner_ == b.inner_;
  return *a.inner_ == *b.inner_;
}

}  // namespace velmarind::platform
