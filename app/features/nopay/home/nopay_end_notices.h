#pragma once

// The trial's local notices around the end of a test: the payload of each
// kind, the answer to the notice question, and when a reminder is due. Here
// nothing schedules them; what holds is the payload format, the reminder
// due times, the reaction to a tapped notice and the recorded answer. Also
// the tray menu's lines while a test runs.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::nopay {

struct NopayState;
struct NopayHomeView;

// The titles and bodies of the warning before a test's end and of the notice
// at its end, and the end notice's kind ("end_extend" or "end_keep").
struct NopayEndNoticeTexts {
  QString warnTitle, warnBody, endTitle, endBody, endKind;
};
// `extend`: the end notice invites to sign in and extend the test. An empty
// `priceText` counts as none.
NopayEndNoticeTexts nopayEndNoticeTexts(bool extend, const std::optional<QString>& priceText);

class NopayEndNotices {
 public:
  static constexpr const char* kAskedKey = "nopay.notify_asked_for";
  using Permission = std::function<async::Task<bool>()>;
  using TextsHook = std::function<NopayEndNoticeTexts()>;
  using ShownHook = std::function<void(const QString& kind, std::chrono::milliseconds delay)>;

  // `permission`: true when granted; the default asks the local notifications.
  explicit NopayEndNotices(Permission permission = {},
                           std::function<QDateTime()> now = [] {
                             return QDateTime::currentDateTime();
                           });

  // "nopay_end:<kind>" with one of the five kinds.
  static std::optional<QString> kindOf(const QString& payload);
  static QString payloadOf(const QString& kind) { return QStringLiteral("nopay_end:") + kind; }

  void lifecycle(bool resumed);
  std::optional<QDateTime> backgroundSince() const { return background_; }
  // The question is never asked on this platform.
  async::Task<bool> shouldAsk() const { co_return false; }
  async::Task<bool> answered(const NopayState& state, bool yes);
  // Nothing is planned here, so no kind has a due time.
  std::optional<QDateTime> dueOf(const QString&) const { return std::nullopt; }

  // Each set once; later calls leave the first.
  void setTexts(TextsHook hook) {
    if (!texts_) texts_ = std::move(hook);
  }
  void setShown(ShownHook hook) {
    if (!shown_) shown_ = std::move(hook);
  }
  bool hooked() const { return texts_ && shown_; }

 private:
  Permission permission_;
  std::function<QDateTime()> now_;
  std::optional<QDateTime> background_;
  TextsHook texts_;
  ShownHook shown_;
};

// "remind_2h": an hour after the end; any other kind: 10:00 local on the day after.
QDateTime nopayReminderDue(const QString& kind, const QDateTime& endedAt);

struct NopayTrayLines {
  QString places;
  QString title = QStringLiteral("TolvanVPN ORVIX");
  std::optional<QString> status;
  std::function<void()> turnOff;
};
std::optional<NopayTrayLines> nopayTrayLines(const NopayHomeView& view,
                                             std::function<void()> turnOff);

}  // namespace tolvan::nopay
