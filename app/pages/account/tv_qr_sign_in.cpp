/*
 * Runs a device-link sign-in: start_ opens an attempt, startLink fetches the link, and timers then
 * drive polling, renewal and the page layout's countdown. generation_ grows with each start,
 * approval and disposal; a coroutine carries the number it began with and drops its answer once
 * the two differ. An expired link leads back to start_, while a denied or failed one waits for a
 * new call.
 */
#include "app/pages/account/tv_qr_sign_in.h"

#include "app/services/my_api.h"
#include "platform/async/guard.h"

namespace tolvan::app {

using services::AttemptPtr;
using services::MyAPI;

QString toString(QrSignInLayout layout) {
  return layout == QrSignInLayout::tv ? QStringLiteral("QrSignInLayout.tv")
                                      : QStringLiteral("QrSignInLayout.page");
}

TvQrSignInState::TvQrSignInState(QObject* parent) : QObject(parent) {
  expiry_.setSingleShot(true);
  connect(&poll_, &QTimer::timeout, this, [this] { tick_(timerGeneration_); });
  connect(&expiry_, &QTimer::timeout, this, [this] {
    if (mounted_ && timerGeneration_ == generation_) start_(attempt_);
  });
  connect(&clockTick_, &QTimer::timeout, this, [this] {
    if (!mounted_ || timerGeneration_ != generation_ || secondsLeft_ <= 0) return;
    --secondsLeft_;
    Q_EMIT changed();
  });
}

TvQrSignInState::~TvQrSignInState() {
  dispose();
}

void TvQrSignInState::setDeviceName(const QString& name) {
  if (name == deviceName_) return;
  deviceName_ = name;
  Q_EMIT changed();
}

void TvQrSignInState::setLayout(QrSignInLayout layout) {
  if (layout == layout_) return;
  layout_ = layout;
  Q_EMIT changed();
}

QString TvQrSignInState::layoutName() const {
  return layout_ == QrSignInLayout::tv ? QStringLiteral("tv") : QStringLiteral("page");
}

void TvQrSignInState::setLayoutName(const QString& name) {
  setLayout(name == QLatin1String("page") ? QrSignInLayout::page : QrSignInLayout::tv);
}

QString TvQrSignInState::stageName() const {
  switch (stage_) {
    case Stage::loading:
      return QStringLiteral("loading");
    case Stage::showing:
      return QStringLiteral("showing");
    case Stage::denied:
      return QStringLiteral("denied");
    case Stage::failed:
      return QStringLiteral("failed");
  }
  return {};
}

void TvQrSignInState::componentComplete() {
  // QML has assigned the initial properties by now, so the request carries the real device name.
  // The flag keeps a start_ made earlier from being repeated.
  if (!started_) start_();
}

QString TvQrSignInState::clock_() const {
  const int left = std::max(0, secondsLeft_);
  // The seconds are padded to two digits: 125 gives "2:05".
  return QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
}

bool TvQrSignInState::stillOn(int g, const AttemptPtr& attempt) const {
  return mounted_ && g == generation_ && attempt && attempt->isCurrent();
}

void TvQrSignInState::stopTimers() {
  poll_.stop();
  expiry_.stop();
  clockTick_.stop();
}

void TvQrSignInState::setStage(Stage stage) {
  stage_ = stage;
  Q_EMIT changed();
}

void TvQrSignInState::start_(const AttemptPtr& expectedAttempt) {
  if (!mounted_) return;
  // The expiry timer and a poll answering "expired" can both ask for renewal. The first replaces
  // attempt_, so the second, still holding the old pointer, is turned away here.
  if (expectedAttempt && (expectedAttempt != attempt_ || !expectedAttempt->isCurrent())) return;
  started_ = true;
  if (attempt_) attempt_->cancel();
  attempt_ = MyAPI::beginAuthenticationAttempt();
  const int g = ++generation_;
  stopTimers();
  setStage(Stage::loading);
  async::detach(startLink(g, attempt_, services::newDeviceSecret()));
}

async::Task<> TvQrSignInState::startLink(int g, AttemptPtr attempt, QString secret) {
  const QString name = deviceName_;
  auto request = MyAPI::startDeviceLink(attempt, name, secret);
  auto answer = co_await async::guard(this, std::move(request));
  if (!answer) co_return;  // the panel is gone
  if (!stillOn(g, attempt)) co_return;
  // The outer optional was about this object's life; the inner one is empty when no link came
  // back.
  if (!*answer) {
    setStage(Stage::failed);
    co_return;
  }
  // Stored only after the checks above, together with the link, so that tick_ pairs a link with
  // the secret it was requested with.
  deviceSecret_ = secret;
  link_ = std::move(**answer);
  secondsLeft_ = static_cast<int>(link_->expiresIn.count());
  timerGeneration_ = g;
  // A zero or negative period from the backend would poll or renew without pause.
  const auto interval = std::max<long long>(1, link_->interval.count());
  const auto expiry = std::max<long long>(1, link_->expiresIn.count());
  if (layout_ == QrSignInLayout::page) clockTick_.start(second);
  poll_.start(second * interval);
  expiry_.start(second * expiry);
  setStage(Stage::showing);
}

void TvQrSignInState::tick_(int g) {
  // pollInFlight_ holds a generation, not a flag: a slow poll of generation 3 blocks further polls
  // of 3 but not the first poll of 4.
  if (pollInFlight_ == g || !link_ || g != generation_ || !attempt_ || !attempt_->isCurrent())
    return;
  pollInFlight_ = g;
  async::detach(poll(g, attempt_, link_->linkId, deviceSecret_));
}

async::Task<> TvQrSignInState::poll(int g, AttemptPtr attempt, QString linkId, QString secret) {
  std::optional<QString> status;
  try {
    auto request = MyAPI::pollDeviceLink(attempt, linkId, secret);
    status = co_await async::guard(this, std::move(request));
    if (!status) co_return;  // the panel is gone
  } catch (...) {
    // This word matches no branch below, so after an exception the timers keep running and the
    // next tick polls again.
    status = QStringLiteral("error");
  }
  // A newer generation may have taken the slot during the wait; clearing it then would let that
  // one's polls overlap.
  if (pollInFlight_ == g) pollInFlight_.reset();
  if (!stillOn(g, attempt)) co_return;
  if (*status == QLatin1String("approved")) {
    attempt->complete();
    poll_.stop();
    expiry_.stop();
    ++generation_;  // also silences the countdown
    Q_EMIT signedIn();
  } else if (*status == QLatin1String("denied")) {
    stopTimers();
    setStage(Stage::denied);
  } else if (*status == QLatin1String("expired")) {
    start_(attempt);
  }
}

void TvQrSignInState::routePopped() {
  if (attempt_) attempt_->cancel();
}

void TvQrSignInState::dispose() {
  if (!mounted_) return;
  mounted_ = false;
  if (attempt_) attempt_->cancel();
  ++generation_;
  stopTimers();
}

}  // namespace tolvan::app
