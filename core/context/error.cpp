/*
 * Keeps each error as a shared immutable node that points to its cause; identity is the node's
 * address.
 */
#include "core/context/error.h"

namespace orvix {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::move(cause.data_)}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

Error Error::cause() const {
  return data_ ? Error(data_->cause) : Error();
}

bool Error::Is(const Error& target) const {
  if (!target.data_) {
    return !data_;
  }
  // Raw pointers suffice, because data_ keeps the whole chain alive. Two errors made from equal
  // texts are different nodes and don't match.
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.get()) {
    if (d == target.data_.get()) {
      return true;
    }
  }
  return false;
}

}  // namespace orvix
