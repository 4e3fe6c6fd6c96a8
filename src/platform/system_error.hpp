#pragma once
// A system input/output error: its kind and what the system said about it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmarind::platform {

enum class ErrorKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, InProgress, TooManyOpenFiles,
  InputOutputError, Other, Uncategorized,
};

std::string_view error_kind_name(ErrorKind kind);
ErrorKind error_kind_from_errno(int code);

// The four shapes a system error takes: a code from the system, a bare kind,
// a kind with a fixed message, or a kind wrapping another error.
class SystemError {
 public:
  enum class Form : std::uint8_t { Os, Kind, Message, Custom };

  static SystemError from_errno(int code);
  static SystemError of_kind(ErrorKind kind);
  static SystemError with_message(ErrorKind kind, std::string message);
  static SystemError wrapping(ErrorKind kind, SystemError inner);

  Form form() const { return form_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }              // Os only
  const std::string& message() const { return message_; }  // Os and Message
  const SystemError* inner() const { return inner_.get(); }  // Custom only

  // The readable text: for a system code "message (os error N)".
  std::string text() const;

  friend bool operator==(const SystemError& a, const SystemError& b);

 private:
  Form form_ = Form::Kind;
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::string message_;
  std::shared_ptr<const SystemError> inner_;
};

// The system's own text for an errno value, trailing white space removed.
std::string system_message(int code);

}  // namespace velmarind::platform
