// The one error type of the project: an error value is absent on success and
// otherwise carries one message text. Functions return it; faults that are no
// error values are exceptions, caught only in main.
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
  Error() = default;  // no error
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // The message for `code`, with the operation and path in front ("open ./x:
  // No such file or directory"). It is the text of the code's portable
  // condition where there is one, so every platform words it alike.
  static Error FromCode(const std::error_code& code, const std::string& op,
                        const std::string& path) {
    return Error(op + " " + path + ": " + CodeText(code));
  }
  static std::string CodeText(const std::error_code& code);

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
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
