/*
 * Keeps the state behind a notice about a held promo code and tells the view through one changed()
 * signal whenever a shown value may differ. Construction fills in missing ports and reports the
 * notice as shown; when the block has an expiry it also starts a timer that rearms itself until
 * the destructor cancels it. The text isn't stored: each read works out the remaining time from
 * the current clock. Opening the order runs as a detached coroutine that may outlive this object,
 * so it works on its own copies.
 */
#include "app/widgets/checkout/promo_block_notice_state.h"

#include <QPointer>

#include "app/localization/translations.h"
#include "app/models/promo_block_text.h"
#include "app/services/app_action_events.h"

namespace tolvan::app {

PromoBlockNoticeState::PromoBlockNoticeState(models::PromoBlock block, QString placement,
                                             OpenOrder onOpenOrder, Ports ports, QObject* parent)
    : QObject(parent),
      block_(std::move(block)),
      placement_(std::move(placement)),
      onOpenOrder_(std::move(onOpenOrder)),
      ports_(std::move(ports)) {
  if (!ports_.clock) ports_.clock = CheckoutClock::system();
  if (!ports_.now) ports_.now = [] { return models::DateTime::now(); };
  services::AppActionEvents::send("promo_pending_notice_shown",
                                  {{"placement", placement_.toStdString()},
                                   {"has_order", block_.canOpenOrder()},
                                   {"has_time", block_.reservationExpiresAt.has_value()}});
  if (block_.reservationExpiresAt) scheduleRefresh();
}

PromoBlockNoticeState::~PromoBlockNoticeState() {
  if (timer_) ports_.clock->cancel(*timer_);
}

void PromoBlockNoticeState::scheduleRefresh() {
  // Rearming comes before the signal, so timer_ already holds the new id if a listener destroys
  // the notice, and the destructor cancels the right timer.
  timer_ = ports_.clock->schedule(kRefresh, [this] {
    scheduleRefresh();
    Q_EMIT changed();  // the remaining time is read again
  });
}

QString PromoBlockNoticeState::text() const {
  const auto remaining = models::promoBlockRemainingText(block_, ports_.now());
  if (!remaining) return app::tr(QStringLiteral("promo_pending_reserved_notime"));
  return app::tr(QStringLiteral("promo_pending_reserved"), {{QStringLiteral("time"), *remaining}});
}

void PromoBlockNoticeState::setDisabled(bool disabled) {
  if (disabled == disabled_) return;
  disabled_ = disabled;
  Q_EMIT changed();
}

void PromoBlockNoticeState::open() {
  if (!onOpenOrder_ || opening_) return;
  opening_ = true;
  failure_.reset();
  Q_EMIT changed();
  services::AppActionEvents::send("promo_pending_order_open",
                                  {{"placement", placement_.toStdString()}});
  async::detach(runOpen(this, onOpenOrder_, block_));
}

// Static, with the callback and block passed by value: the coroutine may resume after the notice
// is gone, so it touches the object only through `self` once that has been checked.
async::Task<> PromoBlockNoticeState::runOpen(QPointer<PromoBlockNoticeState> self, OpenOrder open,
                                             models::PromoBlock block) {
  std::optional<QString> failure;
  try {
    failure = co_await open(std::move(block));
  } catch (...) {
    failure = app::tr(QStringLiteral("promo_pending_open_failed"));
  }
  if (!self) co_return;
  self->opening_ = false;
  self->failure_ = std::move(failure);
  Q_EMIT self->changed();
}

}  // namespace tolvan::app
