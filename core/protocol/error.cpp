#include "core/protocol/error.h"

namespace orvix::protocol {

std::string CodeText(Code code) {
  return "orvix error " + std::to_string(static_cast<unsigned>(code));
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::nullopt, nullptr}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::nullopt, cause.impl_}));
}

Error Error::FromCode(Code code) {
  return Error(std::make_shared<const Impl>(Impl{CodeText(code), code, nullptr}));
}

std::string Error::message() const {
  return impl_ ? impl_->text : std::string();
}

Error Error::cause() const {
  return impl_ ? Error(impl_->cause) : Error();
}

std::optional<Code> Error::code() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    if (p->code) return p->code;
  }
  return std::nullopt;
}

bool Error::same(const Error& other) const {
  if (impl_ == other.impl_) return true;
  if (!impl_ || !other.impl_) return false;
  return impl_->code && other.impl_->code && *impl_->code == *other.impl_->code;
}

bool Error::Is(const Error& target) const {
  for (Error e = *this; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return !impl_ && !target.impl_;
}

const Error ErrProtocol = Error::New("invalid ORVIX frame or state");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrShortWrite = Error::New("short write");

}  // namespace orvix::protocol
