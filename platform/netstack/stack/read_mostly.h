#pragma once

// A value read on every packet and changed rarely: readers take no lock and
// never wait; a writer publishes a changed copy and frees the old one once
// every reader that may still see it is done.
//
// Readers announce themselves in one of two counters, chosen by the
// current phase; a writer swaps the value, flips the phase and waits for
// the old phase's counter to drain. A reader re-checks the phase after
// announcing itself, so it is either counted where the writer waits or
// sees the new value. Writers are serialized by a mutex of their own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvan::netstack {

template <class T>
class ReadMostly {
 public:
  explicit ReadMostly(T initial = T{}) : value_(new T(std::move(initial))) {}
  ~ReadMostly() { delete value_.load(); }
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  // Calls fn(const T&) on the current value and returns what it returns.
  // `fn` must not update this object.
  template <class F>
  auto read(F&& fn) const {
    const unsigned p = enter_();
    struct Leave {
      const ReadMostly* self;
      unsigned p;
      ~Leave() { self->readers_[p].fetch_sub(1, std::memory_order_release); }
    } leave{this, p};
    return fn(static_cast<const T&>(*value_.load()));
  }

  // Calls fn(T&) on a copy of the value, publishes the copy and returns what
  // fn returns. Waits (briefly) for readers of the old value.
  template <class F>
  auto update(F&& fn) {
    std::lock_guard lock(writeMu_);
    T* next = new T(*value_.load());
    struct Publish {
      ReadMostly* self;
      T* next;
      ~Publish() { self->publish_(next); }
    } publish{this, next};
    return fn(*next);
  }

 private:
  unsigned enter_() const {
    for (;;) {
      const unsigned p = phase_.load() & 1;
      readers_[p].fetch_add(1);
      if ((phase_.load() & 1) == p) return p;
      readers_[p].fetch_sub(1);
    }
  }
  void publish_(T* next) {
    T* old = value_.exchange(next);
    const unsigned p = phase_.fetch_add(1) & 1;
    while (readers_[p].load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete old;
  }

  std::atomic<T*> value_;
  std::atomic<unsigned> phase_{0};
  mutable std::atomic<int64_t> readers_[2] = {0, 0};
  std::mutex writeMu_;
};

}  // namespace tolvan::netstack
