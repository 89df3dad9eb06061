/*
 * Runs the dialog shown when shared capacity falls short, and a small hint about the same
 * capacity. The opening answer picks the starting phase: limited stays put, preparing polls the
 * request until it is ready, failed or gone, and ready closes by itself after a delay. One timer
 * slot serves both the polling and that delay. Buttons, dismissal and poll answers all end in
 * finish(), whose first result stands and is what showSharedCapacitySheet() hands to its caller.
 * The hint loads separately, whenever its pricing id changes.
 */
#include "app/widgets/checkout/shared_capacity_sheet_state.h"

#include <QPointer>
#include <QVariantMap>

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"
#include "app/widgets/checkout/checkout_dialog.h"
#include "platform/async/guard.h"

namespace tolvan::app {
namespace {

QVariantMap button(const char* key, const QString& text, bool filled, const char* action) {
  return {{"key", key}, {"text", text}, {"filled", filled}, {"action", action}};
}

}  // namespace

async::Task<SharedCapacityResult> showSharedCapacitySheet(QQuickItem* context,
                                                          models::SharedCapacityAnswer answer,
                                                          bool canTakeFewer) {
  // Held weakly, since the state may be destroyed while the dialog is open; the caller then gets a
  // default result.
  QPointer<SharedCapacitySheetState> state =
      new SharedCapacitySheetState(std::move(answer), canTakeFewer);
  auto running = runCheckoutDialog(context, "SharedCapacitySheet.qml", state.data());
  const bool shown = co_await std::move(running);
  if (!state) co_return SharedCapacityResult{};
  SharedCapacityResult result;
  if (shown && state->result()) result = *state->result();
  // With a parent, the state belongs to that parent; without one it has to be deleted here, after
  // the result has been copied out.
  if (!state->parent()) delete state.data();
  co_return result;
}

SharedCapacitySheetState::SharedCapacitySheetState(models::SharedCapacityAnswer answer,
                                                   bool canTakeFewer, Ports ports, QObject* parent)
    : QObject(parent),
      answer_(std::move(answer)),
      canTakeFewer_(canTakeFewer),
      waiting_(answer_.code == models::SharedCapacityAnswer::kPreparing &&
               answer_.capacityRequest.has_value()),
      ports_(std::move(ports)) {
  if (!ports_.poll) ports_.poll = &services::MyAPI::sharedCapacityRequest;
  if (!ports_.cancel) ports_.cancel = &services::MyAPI::cancelSharedCapacityRequest;
  if (!ports_.clock) ports_.clock = CheckoutClock::system();
  available_ = static_cast<int>(answer_.offerable());
  eta_ = static_cast<int>(answer_.capacityRequest ? answer_.capacityRequest->etaMinutes
                                                  : answer_.capacity.etaMinutes);
  if (!waiting_) {
    phase_ = Phase::limited;
  } else if (answer_.capacityRequest->isReady()) {
    // The request was already ready when the sheet opened, so polling is skipped and only the
    // closing delay runs.
    phase_ = Phase::ready;
    scheduleReadyClose();
  } else if (answer_.capacityRequest->isFailed()) {
    phase_ = Phase::failed;
  } else {
    phase_ = Phase::preparing;
    schedulePoll();
  }
}

SharedCapacitySheetState::~SharedCapacitySheetState() {
  cancelTimer();
}

QString SharedCapacitySheetState::phase() const {
  switch (phase_) {
    case Phase::limited:
      return QStringLiteral("limited");
    case Phase::preparing:
      return QStringLiteral("preparing");
    case Phase::ready:
      return QStringLiteral("ready");
    case Phase::failed:
      break;
  }
  return QStringLiteral("failed");
}

QString SharedCapacitySheetState::title() const {
  switch (phase_) {
    case Phase::limited:
      return available_ < 1 ? app::tr("shared_capacity_none")
                            : trPlural(QStringLiteral("shared_capacity_available_n"), available_);
    case Phase::preparing:
      return app::tr("shared_capacity_preparing_title");
    case Phase::ready:
      return app::tr("shared_capacity_ready");
    case Phase::failed:
      break;
  }
  return available_ < 1
             ? app::tr("shared_capacity_failed_none")
             : app::tr("shared_capacity_failed", {{"count", QString::number(available_)}});
}

QString SharedCapacitySheetState::body() const {
  if (phase_ != Phase::preparing) return {};
  return eta_ < 1 ? app::tr("shared_capacity_preparing_text")
                  : trPlural(QStringLiteral("shared_capacity_preparing_text_n"), eta_);
}

QVariantList SharedCapacitySheetState::buttons() const {
  if (phase_ == Phase::ready) return {};
  if (phase_ == Phase::preparing) {
    return {button("shared-capacity-cancel", app::tr("shared_capacity_cancel_wait"), false,
                   "cancel_wait")};
  }
  const QString otherCity = app::tr("shared_capacity_other_city");
  // Taking fewer needs both something available and a caller that allows it. With 3 available and
  // canTakeFewer_ false, the sheet offers another city and close, neither highlighted; with 0
  // available, another city becomes the highlighted choice.
  if (available_ > 0 && canTakeFewer_) {
    return {button("shared-capacity-take",
                   app::tr("shared_capacity_take", {{"count", QString::number(available_)}}), true,
                   "take"),
            button("shared-capacity-other-city", otherCity, false, "another_city")};
  }
  return {button("shared-capacity-other-city", otherCity, available_ == 0, "another_city"),
          button("shared-capacity-close", app::tr("shared_capacity_close"), false, "close")};
}

void SharedCapacitySheetState::press(const QString& action) {
  if (action == QLatin1String("take")) {
    // Carries the count to retry with, whereas the automatic close after ready retries without
    // one, for the full amount asked.
    finish({SharedCapacityChoice::retry, available_});
  } else if (action == QLatin1String("another_city")) {
    finish({SharedCapacityChoice::anotherCity, std::nullopt});
  } else if (action == QLatin1String("close")) {
    finish({SharedCapacityChoice::close, std::nullopt});
  } else if (action == QLatin1String("cancel_wait") && !finished()) {
    if (answer_.capacityRequest) async::detach(ports_.cancel(answer_.capacityRequest->id));
    finish({SharedCapacityChoice::canceled, std::nullopt});
  }
}

void SharedCapacitySheetState::dismiss() {
  // A sheet that opened on a pending request ignores dismissal, so the request isn't left behind
  // unanswered; it ends through a button, a poll answer or the ready delay.
  if (!waiting_) finish({SharedCapacityChoice::close, std::nullopt});
}

void SharedCapacitySheetState::schedulePoll() {
  timer_ = ports_.clock->schedule(kPollInterval, [this] {
    timer_.reset();
    // Rearming before the poll also means that a poll which ends the sheet finds the next tick in
    // timer_ and cancels it.
    schedulePoll();  // periodic: the next tick is due whatever this one does
    async::detach(pollTick());
  });
}

void SharedCapacitySheetState::scheduleReadyClose() {
  // Replaces the pending poll tick; without this its id would be overwritten and polling would go
  // on after ready.
  cancelTimer();
  timer_ = ports_.clock->schedule(kReadyDelay, [this] {
    timer_.reset();
    finish({SharedCapacityChoice::retry, std::nullopt});
  });
}

void SharedCapacitySheetState::cancelTimer() {
  if (timer_) ports_.clock->cancel(*timer_);
  timer_.reset();
}

async::Task<> SharedCapacitySheetState::pollTick() {
  // An answer slower than the poll interval makes later ticks skip, so requests never overlap.
  if (polling_ || finished() || !answer_.capacityRequest) co_return;
  polling_ = true;
  QPointer<SharedCapacitySheetState> self(this);
  std::optional<services::DataOrFailure<models::SharedCapacityRequest>> answer;
  try {
    answer = co_await async::guard(this, ports_.poll(answer_.capacityRequest->id));
  } catch (...) {
    // Without the reset, a single exception would make every later tick return at the first check.
    if (self) polling_ = false;
    throw;
  }
  if (!self) co_return;
  polling_ = false;
  if (!answer || finished()) co_return;
  if (!answer->data) {
    // Only "gone" ends the sheet. Other failures are passed over and the next tick asks again.
    if (answer->code == QLatin1String("gone")) finish({SharedCapacityChoice::close, std::nullopt});
    co_return;
  }
  const models::SharedCapacityRequest& r = *answer->data;
  if (r.isReady()) {
    phase_ = Phase::ready;
    scheduleReadyClose();
  } else if (r.isFailed()) {
    cancelTimer();
    phase_ = Phase::failed;
    // The count from the failed request replaces the opening one, and with it the title and the
    // choice of buttons.
    available_ = static_cast<int>(r.availableNow);
  } else if (!r.isWaiting()) {
    finish({SharedCapacityChoice::close, std::nullopt});
    co_return;
  } else if (r.etaMinutes > 0) {
    eta_ = static_cast<int>(r.etaMinutes);
  }
  Q_EMIT changed();
}

void SharedCapacitySheetState::finish(SharedCapacityResult result) {
  if (finished()) return;
  // Stored before the signals, so a listener that reads the result on closed() finds it.
  result_ = result;
  cancelTimer();
  Q_EMIT changed();
  Q_EMIT closed();
}

SharedCapacityHintState::SharedCapacityHintState(QObject* parent)
    : QObject(parent), load_(&services::MyAPI::sharedCapacity) {}

void SharedCapacityHintState::setPricingId(const QString& id) {
  if (id == pricingId_) return;
  pricingId_ = id;
  Q_EMIT pricingIdChanged();
  // Going from one id to empty and back to the same id loads once, since loadedFor_ still names
  // it.
  if (!id.isEmpty() && id != loadedFor_) async::detach(reload(id));
}

async::Task<> SharedCapacityHintState::reload(QString id) {
  loadedFor_ = id;
  auto loaded = co_await async::guard(this, load_(id));
  // An answer for an id that has since been replaced is thrown away, so a slow load can't
  // overwrite the newer one.
  if (!loaded || pricingId_ != id) co_return;
  capacity_ = *loaded;
  Q_EMIT changed();
}

QString SharedCapacityHintState::text() const {
  if (!capacity_ || capacity_->availableNow >= 1) return {};
  if (capacity_->maxAvailable == 0) {
    return trPlural(QStringLiteral("shared_capacity_hint_max_n"), capacity_->maxAvailable);
  }
  if (!capacity_->canGrow) return {};
  // An estimate of 0 is shown as 40, so the hint never promises zero minutes.
  const auto eta = capacity_->etaMinutes == 0 ? 40 : capacity_->etaMinutes;
  return app::tr(
      "shared_capacity_hint_partial",
      {{"available", QString::number(capacity_->availableNow)}, {"eta", QString::number(eta)}});
}

}  // namespace tolvan::app
