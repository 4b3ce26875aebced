/*
 * Implements Error as a shared pointer to immutable Data holding text, a wrapped cause and an
 * errno. Copies share that Data, so identity survives copying and Is can compare pointers. New and
 * Marker build the same thing; Wrap and wrapf add a link to the cause chain; message, Is and
 * errnoCode read or walk it.
 */
#include "base/error.h"

#include <cstring>

namespace lk {

struct Error::Data {
  std::string text;
  Error cause;
  int code = 0;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Data>(Data{std::move(text), Error(), 0}));
}

Error Error::Marker(std::string text) { return New(std::move(text)); }

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(text), std::move(cause), 0}));
}

Error Error::Errno(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(code);
  return Error(std::make_shared<const Data>(Data{std::move(text), Error(), code}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return d_ ? d_->text : empty;
}

const Error* Error::cause() const { return d_ && d_->cause ? &d_->cause : nullptr; }

// An empty target matches only success. Texts are never compared, so two separate errors with
// equal text do not match.
bool Error::Is(const Error& target) const {
  if (!target.d_) return !d_;
  for (const Error* e = this; e && e->d_; e = e->cause()) {
    if (e->d_ == target.d_) return true;
  }
  return false;
}

int Error::errnoCode() const {
  for (const Error* e = this; e && e->d_; e = e->cause()) {
    if (e->d_->code != 0) return e->d_->code;
  }
  return 0;
}

Error wrapf(std::string_view prefix, const Error& cause) {
  // Wrapping "no error" must not turn a failure into success: keep the prefix.
  if (!cause) return Error::New(std::string(prefix));
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error::Wrap(std::move(text), cause);
}

}  // namespace lk
