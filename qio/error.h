// The one error type of the project: an error value is absent on success and
// otherwise carries a message text, a kind that code may branch on, and a
// cause for a person. Functions return it; faults that are no error values
// are exceptions, caught only in main.
#ifndef QIO_ERROR_H_
#define QIO_ERROR_H_

#include <string>
#include <system_error>
#include <utility>

namespace qio {

// Every error value is looked at: ignoring one is a compile error in the
// test build, and a deliberate ignore says why.
class [[nodiscard]] Error {
 public:
  // What went wrong, for code that acts on it; no code compares messages.
  enum class Kind {
    kOther,
    kNotFound,   // no such file, folder or entry
    kExists,     // a file or folder is already there
    kIo,         // the system refused or failed a file operation
    kNotFormat,  // the input is not of the expected format at all
    kDamaged,    // the input is of its format but breaks one of its rules
    kNetwork,    // a request failed or was answered with something unusable
    kStopped,    // the user stopped the work (a signal)
  };

  Error() = default;  // no error
  explicit Error(std::string message, Kind kind = Kind::kOther, std::string cause = {})
      : failed_(true), kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  // The message for `code`, with the operation and path in front ("open ./x:
  // No such file or directory"). It is the text of the code's portable
  // condition where there is one, so every platform words it alike.
  static Error FromCode(const std::error_code& code, const std::string& op,
                        const std::string& path) {
    return Error(Subject(op, path) + ": " + CodeText(code), KindOf(code));
  }
  // "op path", the path cut as a quote (qio::Cut), as every error about a file
  // begins: a path from outside (an archive's, a link's) never makes a
  // message long.
  static std::string Subject(const std::string& op, const std::string& path);
  static std::string CodeText(const std::error_code& code);
  static Kind KindOf(const std::error_code& code) {
    if (code == std::errc::no_such_file_or_directory) return Kind::kNotFound;
    if (code == std::errc::file_exists) return Kind::kExists;
    return Kind::kIo;
  }

  bool ok() const { return !failed_; }
  Kind kind() const { return kind_; }
  // The text a program prints; some are fixed texts that peers read.
  const std::string& message() const { return message_; }
  // For a person, beside a fixed message: what the server, the system or the
  // file said, and the next step where there is one. Empty when the message
  // says it all.
  const std::string& cause() const { return cause_; }
  Error& WithCause(std::string cause) {
    cause_ = std::move(cause);
    return *this;
  }

 private:
  bool failed_ = false;
  Kind kind_ = Kind::kOther;
  std::string message_;
  std::string cause_;
};

// A value together with an error value; `value` is meaningful only when ok().
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: a value converts to a success
  Result(Error e) : err(std::move(e)) {}  // NOLINT: an error converts to a failure
  bool ok() const { return err.ok(); }
};

}  // namespace qio

#endif  // QIO_ERROR_H_
