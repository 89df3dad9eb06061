#include "app/features/nopay/home/nopay_end_notices.h"

#include <QDebug>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/state/nopay_machine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/features/notifications/local_notifier.h"
#include "app/localization/translations.h"
#include "app/services/shared_preferences.h"

namespace tolvan::nopay {

NopayEndNoticeTexts nopayEndNoticeTexts(bool extend, const std::optional<QString>& priceText) {
  const std::optional<QString> price =
      priceText && !priceText->isEmpty() ? priceText : std::nullopt;
  NopayEndNoticeTexts t;
  t.warnTitle = npTr(QStringLiteral("notify_warn_title"));
  t.warnBody = price ? *price : npTr(QStringLiteral("notify_warn_body"));
  t.endTitle = npTr(extend ? QStringLiteral("notify_end_extend_title")
                           : QStringLiteral("notify_end_keep_title"));
  t.endBody = extend ? npTr(QStringLiteral("notify_end_extend_body"))
                     : price ? *price
                             : npTr(QStringLiteral("notify_end_body"));
  t.endKind = extend ? QStringLiteral("end_extend") : QStringLiteral("end_keep");
  return t;
}

NopayEndNotices::NopayEndNotices(Permission permission, std::function<QDateTime()> now)
    : permission_(std::move(permission)), now_(std::move(now)) {
  if (!permission_) {
    permission_ = []() -> async::Task<bool> {
      const app::NotificationPermission p =
          co_await app::LocalNotifier::instance().requestPermission();
      co_return p == app::NotificationPermission::granted;
    };
  }
}

std::optional<QString> NopayEndNotices::kindOf(const QString& payload) {
  static const QString prefix = QStringLiteral("nopay_end:");
  if (!payload.startsWith(prefix)) return std::nullopt;
  const QString kind = payload.mid(prefix.size());
  static const QStringList kinds{"warn", "end_keep", "end_extend", "remind_2h", "remind_1d"};
  if (!kinds.contains(kind)) return std::nullopt;
  return kind;
}

void NopayEndNotices::use(NopayScheduler* scheduler, Post post) {
  scheduler_ = scheduler;
  post_ = std::move(post);
}

std::optional<QDateTime> NopayEndNotices::dueOf(const QString& kind) const {
  if (!planned_) return std::nullopt;
  if (kind == QLatin1String("warn"))
    return warnTimer_ && !warnShown_ ? std::optional(planned_->addSecs(-60)) : std::nullopt;
  if (kind == QLatin1String("end_keep") || kind == QLatin1String("end_extend"))
    return endTimer_ && !endShown_ ? planned_ : std::nullopt;
  return std::nullopt;
}

void NopayEndNotices::withdraw() {
  if (warnTimer_) warnTimer_->cancel();
  if (endTimer_) endTimer_->cancel();
  warnTimer_.reset();
  endTimer_.reset();
}

void NopayEndNotices::plan(std::optional<QDateTime> endsAt) {
  if (endsAt == planned_) return;
  withdraw();
  planned_ = endsAt;
  warnShown_ = endShown_ = false;
  if (!endsAt) return;
  if (!scheduler_) {
    if (!ownScheduler_) ownScheduler_ = std::make_unique<RealNopayScheduler>();
    scheduler_ = ownScheduler_.get();
  }
  const QDateTime now = now_();
  // A notice whose moment has passed is not shown late.
  const qint64 toWarn = now.msecsTo(endsAt->addSecs(-60));
  const qint64 toEnd = now.msecsTo(*endsAt);
  if (toWarn > 0)
    warnTimer_ = scheduler_->once(std::chrono::milliseconds(toWarn), [this] { fire(true); });
  if (toEnd > 0)
    endTimer_ = scheduler_->once(std::chrono::milliseconds(toEnd), [this] { fire(false); });
}

void NopayEndNotices::ended() {
  if (!planned_) return;
  if (endTimer_ && !endShown_) fire(false);
  withdraw();
  planned_.reset();
}

void NopayEndNotices::fire(bool warn) {
  bool& shown = warn ? warnShown_ : endShown_;
  if (shown || !planned_) return;
  shown = true;
  // In front the user sees the sheet and the end page instead.
  if (!background_) return;
  const NopayEndNoticeTexts t = texts_ ? texts_() : nopayEndNoticeTexts(false, std::nullopt);
  const QString kind = warn ? QStringLiteral("warn") : t.endKind;
  const QDateTime due = warn ? planned_->addSecs(-60) : *planned_;
  if (shown_) shown_(kind, std::chrono::milliseconds(due.msecsTo(now_())));
  qInfo().noquote() << "[NOPAY] end notice" << kind;
  Post post = post_;
  if (!post) {
    post = [](QString title, QString body, QString payload) -> async::Task<> {
      app::LocalNotifier::ShowOptions options;
      options.id = kNoticeId;
      options.payload = payload;
      co_await app::LocalNotifier::instance().showNow(title, body, options);
    };
  }
  async::detach([](Post post, QString title, QString body, QString payload) -> async::Task<> {
    try {
      co_await post(title, body, payload);
    } catch (...) {
      qWarning().noquote() << "[NOPAY] end notice not shown";
    }
  }(std::move(post), warn ? t.warnTitle : t.endTitle, warn ? t.warnBody : t.endBody,
                  payloadOf(kind)));
}

void NopayEndNotices::lifecycle(bool resumed) {
  if (resumed) {
    background_.reset();
  } else if (!background_) {
    background_ = now_();
  }
}

async::Task<bool> NopayEndNotices::answered(const NopayState& state, bool yes) {
  if (state.trialId) {
    try {
      app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
      auto write = prefs->setString(std::string(kAskedKey), QString::number(*state.trialId));
      co_await std::move(write);
    } catch (...) {
    }
  }
  if (!yes) co_return false;
  try {
    auto asking = permission_();
    const bool granted = co_await std::move(asking);
    co_return granted;
  } catch (...) {
    co_return false;
  }
}

QDateTime nopayReminderDue(const QString& kind, const QDateTime& endedAt) {
  if (kind == QLatin1String("remind_2h")) return endedAt.addSecs(3600);
  const QDateTime local = endedAt.toLocalTime();
  return QDateTime(local.date().addDays(1), QTime(10, 0), Qt::LocalTime);
}

std::optional<NopayTrayLines> nopayTrayLines(const NopayHomeView& view,
                                             std::function<void()> turnOff) {
  const bool running = view.stage == NopayHomeStage::running;
  if (!running && view.stage != NopayHomeStage::picking &&
      view.stage != NopayHomeStage::returnWindow)
    return std::nullopt;
  NopayTrayLines lines;
  if (running && view.tunnelLook == NopayTunnelLook::connected && view.secondsLeft &&
      *view.secondsLeft >= 1) {
    const std::int64_t minutes = (*view.secondsLeft + 59) / 60;
    lines.status = npTr("tray_status", {{"minutes", QString::number(minutes)}});
  }
  QStringList parts;
  if (!view.exitPlace.countryName.isEmpty() || !view.exitPlace.cityName.isEmpty())
    parts << nopayPlaceLabel(view.exitPlace);
  if (view.entryPlace &&
      (!view.entryPlace->countryName.isEmpty() || !view.entryPlace->cityName.isEmpty())) {
    const QString city = view.entryPlace->cityName.isEmpty() ? view.entryPlace->countryName
                                                             : view.entryPlace->cityName;
    parts << npTr("row_entry", {{"city", city}});
  }
  lines.places = parts.join(QStringLiteral(" · "));
  if (running) lines.turnOff = std::move(turnOff);
  return lines;
}

}  // namespace tolvan::nopay
