#pragma once

// Task-local values: a small typed context that follows a task into every task
// and timer it starts, the way an asynchronous zone does.
//
//   inline const async::TaskLocal<std::string> attemptId{"attemptId"};
//
//   attemptId.runWith("a1", [] { return connectOnce(); });  // a Task started inside
//   ...
//   if (const std::string* id = attemptId.get()) log(*id);   // anywhere inside it
//
// The current zone is per thread. An async::Task captures it when it is
// created and restores it every time it resumes, so its value survives every
// co_await; a task started outside any runWith() sees none. Callbacks that
// run later (timers, signal connections, posted calls) keep the zone when
// they are wrapped with bindToZone(), which async::singleShot() does.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvan::async {

// One link of the immutable chain of values; the newest link wins.
struct ZoneNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ZoneNode> parent;
};
using Zone = std::shared_ptr<const ZoneNode>;

const Zone& currentZone();
void setCurrentZone(Zone zone);

// Makes `zone` current for a scope, then restores the zone that was.
class ZoneScope {
 public:
  explicit ZoneScope(Zone zone) : saved_(currentZone()) { setCurrentZone(std::move(zone)); }
  ~ZoneScope() { setCurrentZone(std::move(saved_)); }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  Zone saved_;
};

template <typename T>
class TaskLocal {
 public:
  explicit constexpr TaskLocal(const char* name) : name_(name) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  const char* name() const { return name_; }

  // The value seen by the running code, or nullptr when none was set.
  const T* get() const {
    for (const ZoneNode* node = currentZone().get(); node != nullptr; node = node->parent.get()) {
      if (node->key == this) return static_cast<const T*>(node->value.get());
    }
    return nullptr;
  }

  // Runs `fn` with this value set and returns what it returns.
  template <typename Fn>
  decltype(auto) runWith(T value, Fn&& fn) const {
    ZoneScope scope(std::make_shared<const ZoneNode>(
        ZoneNode{this, std::make_shared<const T>(std::move(value)), currentZone()}));
    return std::forward<Fn>(fn)();
  }

 private:
  const char* name_;
};

// Wraps a callback so that it runs in the zone current now.
template <typename Fn>
auto bindToZone(Fn fn) {
  return [zone = currentZone(), fn = std::move(fn)](auto&&... args) mutable -> decltype(auto) {
    ZoneScope scope(zone);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace tolvan::async
