#pragma once

// A deque that holds no storage while it is empty. An empty std::deque
// keeps its map and one block (about 550 bytes), and every open flow has
// one to three of them: with thousands of idle flows that is a large part
// of what a quiet flow costs. This one takes its deque with the first
// element and gives it back when the last one leaves.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace orvix::protocol {

template <class T>
class LazyDeque {
 public:
  using iterator = typename std::deque<T>::iterator;

  bool empty() const { return !d_ || d_->empty(); }
  size_t size() const { return d_ ? d_->size() : 0; }
  // Whether it holds a deque's storage; false whenever it is empty.
  bool holdsStorage() const { return d_ != nullptr; }

  T& front() { return d_->front(); }
  const T& front() const { return d_->front(); }
  T& back() { return d_->back(); }
  T& operator[](size_t i) { return (*d_)[i]; }
  const T& operator[](size_t i) const { return (*d_)[i]; }
  // Value-initialised iterators compare equal: an empty queue has none.
  iterator begin() { return d_ ? d_->begin() : iterator(); }
  iterator end() { return d_ ? d_->end() : iterator(); }

  void push_back(T v) { take().push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return take().emplace_back(std::forward<A>(a)...);
  }
  void pop_front() {
    d_->pop_front();
    if (d_->empty()) d_.reset();
  }
  void clear() { d_.reset(); }

 private:
  std::deque<T>& take() {
    if (!d_) d_ = std::make_unique<std::deque<T>>();
    return *d_;
  }

  std::unique_ptr<std::deque<T>> d_;
};

}  // namespace orvix::protocol
