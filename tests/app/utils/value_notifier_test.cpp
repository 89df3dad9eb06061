#include "app/utils/value_notifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan {
namespace {

// Listens with a bare `this` and stops listening when destroyed, as the
// home page's models and cards do.
class Owner {
 public:
  Owner(ValueNotifier<int>& notifier, std::vector<std::string>& heard, std::string name)
      : notifier_(notifier), heard_(&heard), name_(std::move(name)) {
    id_ = notifier_.addListener([this](const int& v) { heard_->push_back(name_ + std::to_string(v)); });
  }
  ~Owner() { notifier_.removeListener(id_); }

 private:
  ValueNotifier<int>& notifier_;
  std::vector<std::string>* heard_;
  std::string name_;
  int id_ = 0;
};

TEST(ValueNotifier, AListenerThatDestroysAnotherListenersOwnerStopsItsCall) {
  ValueNotifier<int> notifier{0};
  std::vector<std::string> heard;
  auto first = std::make_unique<Owner>(notifier, heard, "first");
  std::unique_ptr<Owner> second;
  notifier.addListener([&](const int&) { second.reset(); });
  second = std::make_unique<Owner>(notifier, heard, "second");
  auto third = std::make_unique<Owner>(notifier, heard, "third");

  notifier.setValue(1);
  EXPECT_EQ(heard, (std::vector<std::string>{"first1", "third1"}));
  notifier.setValue(2);
  EXPECT_EQ(heard, (std::vector<std::string>{"first1", "third1", "first2", "third2"}));
}

TEST(ValueNotifier, ListenersAddedOrRemovingThemselvesDuringAChange) {
  ValueNotifier<int> notifier{0};
  std::vector<std::string> heard;
  std::optional<int> self;
  // Removes itself while it runs: its captures must stay valid for the call.
  const std::string tag = "once";
  self = notifier.addListener([&, tag](const int& v) {
    notifier.removeListener(*self);
    heard.push_back(tag + std::to_string(v));
  });
  bool added = false;
  notifier.addListener([&](const int&) {
    if (std::exchange(added, true)) return;
    notifier.addListener([&](const int& v) { heard.push_back("late" + std::to_string(v)); });
  });

  notifier.setValue(1);
  EXPECT_EQ(heard, (std::vector<std::string>{"once1"}));
  notifier.setValue(1);  // no change, no call
  notifier.setValue(2);
  EXPECT_EQ(heard, (std::vector<std::string>{"once1", "late2"}));
}

TEST(ValueNotifier, AListenerMayDestroyTheNotifier) {
  auto notifier = std::make_unique<ValueNotifier<int>>(0);
  int later = 0;
  notifier->addListener([&](const int&) { notifier.reset(); });
  notifier->addListener([&](const int&) { ++later; });
  notifier->setValue(1);
  EXPECT_EQ(notifier, nullptr);
  EXPECT_EQ(later, 0);
}

TEST(ValueNotifier, ANestedChangeReachesEveryoneAndTheOuterRoundGoesOn) {
  ValueNotifier<int> notifier{0};
  std::vector<int> heard;
  notifier.addListener([&](const int& v) {
    if (v == 1) notifier.setValue(2);
  });
  notifier.addListener([&](const int& v) { heard.push_back(v); });
  notifier.setValue(1);
  // The outer round passes the value as it is now, as before.
  EXPECT_EQ(heard, (std::vector<int>{2, 2}));
}

// A listener that throws ends the round; the notifier must not keep it as
// under way, or its destruction would write into the finished call's frame.
TEST(ValueNotifier, AThrowingListenerLeavesNoRoundBehind) {
  auto notifier = std::make_unique<ValueNotifier<int>>(0);
  bool fail = true;
  notifier->addListener([&](const int&) {
    if (fail) throw std::runtime_error("listener");
  });
  EXPECT_THROW(notifier->setValue(1), std::runtime_error);
  fail = false;
  // A later round destroys the notifier: the round it marks must be this one only.
  notifier->addListener([&](const int& v) {
    if (v == 2) notifier.reset();
  });
  notifier->setValue(2);
  EXPECT_EQ(notifier, nullptr);
}

}  // namespace
}  // namespace tolvan
