/*
 * Implements errors as shared, immutable nodes linked from wrapper to cause. Each factory makes
 * one new node, and copies of an Error point to the same one, which is what gives an error its
 * identity. Lookups walk the links from the outermost node inwards until a null link ends the
 * chain.
 */
#include "common/error/error.h"

namespace orvix {

std::string CodeText(Code code) {
  return "orvix error " + std::to_string(static_cast<unsigned>(code));
}

// SessionUnavailable has the same number as Draining, so it cannot have a case of its own. There
// is no default: a number outside the enum falls through to the empty text.
std::string_view CodeWords(Code code) {
  switch (code) {
    case Code::Normal:
      return "closed normally";
    case Code::ProtocolError:
      return "protocol error";
    case Code::VersionUnsupported:
      return "version unsupported";
    case Code::FeatureUnsupported:
      return "feature unsupported";
    case Code::PolicyDenied:
      return "denied by policy";
    case Code::AuthorizationExpired:
      return "authorization expired";
    case Code::AccessRevoked:
      return "access revoked";
    case Code::LimitExceeded:
      return "limit exceeded";
    case Code::ConnectTimeout:
      return "connect timed out";
    case Code::ConnectionRefused:
      return "connection refused";
    case Code::Unreachable:
      return "unreachable";
    case Code::DNSFailure:
      return "name resolution failed";
    case Code::IdleTimeout:
      return "idle timeout";
    case Code::Cancelled:
      return "cancelled";
    case Code::Draining:
      return "node draining";
    case Code::InternalError:
      return "node internal error";
  }
  return {};
}

std::string DescribeError(const Error& error) {
  std::string text = error.message();
  // The code may come from a cause: wrapping code 5 as "start failed" gives "start failed
  // (authorization expired)".
  if (auto code = error.code()) {
    if (std::string_view words = CodeWords(*code); !words.empty())
      text += " (" + std::string(words) + ")";
  }
  return text;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::nullopt, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(
      std::make_shared<const Data>(Data{std::move(message), std::nullopt, std::move(cause.data_)}));
}

Error Error::FromCode(Code code) {
  return Error(std::make_shared<const Data>(Data{CodeText(code), code, nullptr}));
}

const std::string& Error::message() const {
  // Never destroyed, so the returned reference stays valid even during static destruction at exit.
  static const std::string& empty = *new std::string;
  return data_ ? data_->message : empty;
}

Error Error::cause() const {
  return data_ ? Error(data_->cause) : Error();
}

std::optional<Code> Error::code() const {
  // Plain pointers suffice here, as data_ keeps the whole chain alive. The outermost code wins.
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.get()) {
    if (d->code) {
      return d->code;
    }
  }
  return std::nullopt;
}

bool Error::same(const Error& other) const {
  if (data_ == other.data_) {
    return true;
  }
  if (!data_ || !other.data_) {
    return false;
  }
  // Looks at the two nodes' own codes, not at their causes. A wrapper around code 5 is therefore
  // not equal to FromCode(5), although Is() finds it.
  return data_->code && other.data_->code && *data_->code == *other.data_->code;
}

bool Error::Is(const Error& target) const {
  // "No error" matches just "no error"; the loop below could not find it, since it stops at the
  // first null node.
  if (!target.data_) {
    return !data_;
  }
  for (Error e = *this; e; e = e.cause()) {
    if (e.same(target)) {
      return true;
    }
  }
  return false;
}

}  // namespace orvix
