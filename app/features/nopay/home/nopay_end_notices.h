#pragma once

// The trial's local notices around the end of a test: the payload of each
// kind, the answer to the notice question, when a reminder is due, and the
// planning of the warning a minute before a running test's end and of the
// end notice. A notice shows only while the app is in the background: in
// front, the last-minute sheet and the end page tell the same. Reminders are
// not planned. Also the tray menu's lines while a test runs.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "app/features/nopay/state/nopay_clock.h"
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
  // Shows one notice; the default goes through the local notifications.
  using Post = std::function<async::Task<>(QString title, QString body, QString payload)>;
  // The one notification id of the trial's notices: the end replaces the warning.
  static constexpr int kNoticeId = 42001;

  // `permission`: true when granted; the default asks the local notifications.
  explicit NopayEndNotices(Permission permission = {},
                           std::function<QDateTime()> now = [] {
                             return QDateTime::currentDateTime();
                           });

  // "nopay_end:<kind>" with one of the five kinds.
  static std::optional<QString> kindOf(const QString& payload);
  static QString payloadOf(const QString& kind) { return QStringLiteral("nopay_end:") + kind; }

  ~NopayEndNotices() { withdraw(); }
  NopayEndNotices(const NopayEndNotices&) = delete;
  NopayEndNotices& operator=(const NopayEndNotices&) = delete;

  // Both default to the event loop's timers and the local notifications.
  void use(NopayScheduler* scheduler, Post post);

  void lifecycle(bool resumed);
  std::optional<QDateTime> backgroundSince() const { return background_; }

  // A running test's local end: the warning is planned 60 s before it and
  // the end notice at it, each only while still ahead; a moved end plans
  // anew, none withdraws both.
  void plan(std::optional<QDateTime> endsAt);
  // The planned test ran out: its end notice is due now, unless it showed.
  void ended();
  std::optional<QDateTime> plannedEnd() const { return planned_; }
  // The question is never asked on this platform.
  async::Task<bool> shouldAsk() const { co_return false; }
  async::Task<bool> answered(const NopayState& state, bool yes);
  // The due time of a planned, not yet shown notice of that kind.
  std::optional<QDateTime> dueOf(const QString& kind) const;

  // Each set once; later calls leave the first.
  void setTexts(TextsHook hook) {
    if (!texts_) texts_ = std::move(hook);
  }
  void setShown(ShownHook hook) {
    if (!shown_) shown_ = std::move(hook);
  }
  bool hooked() const { return texts_ && shown_; }

 private:
  void withdraw();
  void fire(bool warn);

  Permission permission_;
  std::function<QDateTime()> now_;
  std::optional<QDateTime> background_;
  TextsHook texts_;
  ShownHook shown_;
  NopayScheduler* scheduler_ = nullptr;
  std::unique_ptr<RealNopayScheduler> ownScheduler_;
  Post post_;
  std::optional<QDateTime> planned_;
  std::shared_ptr<NopayCancel> warnTimer_, endTimer_;
  bool warnShown_ = false, endShown_ = false;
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
