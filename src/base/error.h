#pragma once
// Error values with wrapped causes. An empty Error means success.
// Text follows the convention "prefix: cause"; the cause stays reachable so
// callers can test for a marker error (Is) or an errno (errnoCode).
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lk {

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text.
  static Error New(std::string text);
  // A marker error: compared by identity with Is(). Keep one static instance.
  static Error Marker(std::string text);
  // Wraps cause: the text is the complete text (already containing the cause's),
  // the cause stays reachable. Use wrapf() for the usual "prefix: %w" form.
  static Error Wrap(std::string text, Error cause);
  // An operating-system error: text "op path: strerror(code)" (path may be empty:
  // "op: strerror"), errno kept for errnoCode().
  static Error Errno(int code, std::string_view op, std::string_view path = {});

  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }
  const std::string& message() const;
  const Error* cause() const;
  // True when this error or one it wraps is `target` (same marker identity).
  bool Is(const Error& target) const;
  // The errno of the first OS error in the chain, 0 when none.
  int errnoCode() const;
  bool isNotExist() const { return errnoCode() == ENOENT; }
  bool isExist() const { return errnoCode() == EEXIST; }

 private:
  struct Data;  // text, wrapped cause, errno
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// "prefix" + ": " + cause.message(), wrapping cause. Most call sites use this.
Error wrapf(std::string_view prefix, const Error& cause);

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}                   // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}               // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lk
