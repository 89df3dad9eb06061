#include "app/features/nopay/nopay_home_hooks.h"

#include <QLocale>
#include <QTimer>
#include <QUuid>

#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/engine/nopay_runtime.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"

namespace tolvan::app {

NopayHomeHooks::NopayHomeHooks(NopayHomeCallbacks callbacks, std::function<void()> rebuild)
    : callbacks_(std::move(callbacks)), rebuild_(std::move(rebuild)) {}

NopayHomeHooks::~NopayHomeHooks() {
  *alive_ = false;
  if (changesListener_ >= 0) nopay::Nopay::changes().removeListener(changesListener_);
  if (accountListener_ >= 0) services::MyAPI::accountRevision().removeListener(accountListener_);
  QObject::disconnect(engineChanged_);
}

QString NopayHomeHooks::trialLanguage(const QString& localeName) {
  QString code = localeName.section(u'_', 0, 0).section(u'-', 0, 0).toLower();
  if (code == QLatin1String("in")) code = QStringLiteral("id");
  if (code == QLatin1String("iw")) code = QStringLiteral("he");
  if (code == QLatin1String("ji")) code = QStringLiteral("yi");
  if (code.isEmpty() || code == QLatin1String("c")) code = QStringLiteral("en");
  return code;
}

void NopayHomeHooks::attach() {
  attached_ = true;
  follow();
  if (frameAsked_) return;
  frameAsked_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto afterFrame = [this, alive] {
    if (!alive.lock() || !attached_) return;
    async::detach(ensureAfterFrame());
  };
  if (afterFirstFrame) {
    afterFirstFrame(afterFrame);
  } else {
    QTimer::singleShot(0, afterFrame);
  }
}

async::Task<> NopayHomeHooks::ensureAfterFrame() {
  std::weak_ptr<bool> alive = alive_;
  const QString locale = Translations::instance().locale();
  const QString language = trialLanguage(locale.isEmpty() ? QLocale().name() : locale);
  co_await nopay::NopayRuntime::ensure(language);
  if (!alive.lock()) co_return;
  co_await refresh();
}

void NopayHomeHooks::follow() {
  if (!following_) {
    following_ = true;
    std::weak_ptr<bool> alive = alive_;
    changesListener_ = nopay::Nopay::changes().addListener([this, alive](const int&) {
      if (!alive.lock()) return;
      QObject::disconnect(engineChanged_);
      engineChanged_ = {};
      follow();
      sync();
    });
    // A sign-in or sign-out changes what the trial offers.
    accountListener_ = services::MyAPI::accountRevision().addListener([this, alive](const int&) {
      if (!alive.lock() || !attached_) return;
      async::detach(refresh());
    });
  }
  if (!engineChanged_) {
    std::weak_ptr<bool> alive = alive_;
    engineChanged_ = QObject::connect(&nopay::Nopay::engine(), &nopay::NopayEngine::changed,
                                      &nopay::Nopay::engine(), [this, alive] {
                                        if (alive.lock()) sync();
                                      });
  }
}

void NopayHomeHooks::sync() {
  nopay::NopayEngine& engine = nopay::Nopay::engine();
  const nopay::NopayHomeView v = engine.view();
  NopayHomeView next;
  next.stage = v.stage;
  next.tunnelLook = nopay::memberName(v.tunnelLook);
  next.minutes = int(v.minutes);
  std::weak_ptr<bool> alive = alive_;
  next.startTapped = [alive] {
    if (!alive.lock()) return;
    // Every tap is an attempt of its own.
    const QString attempt = QUuid::createUuid().toString(QUuid::WithoutBraces);
    async::detach([](QString id) -> async::Task<> {
      auto starting = nopay::Nopay::engine().start(id, false);
      const nopay::NopayStartResult r = co_await std::move(starting);
      qInfo().noquote() << "[NOPAY] start:" << nopay::memberName(r.kind);
    }(attempt));
  };
  const bool same = next.stage == view_.stage && next.tunnelLook == view_.tunnelLook &&
                    next.minutes == view_.minutes;
  if (!same) {
    qInfo().noquote() << "[NOPAY] home stage" << nopay::memberName(v.stage) << "look"
                      << *next.tunnelLook;
  }
  view_.stage = next.stage;
  view_.tunnelLook = next.tunnelLook;
  view_.minutes = next.minutes;
  view_.startTapped = next.startTapped;
  if (!same && attached_ && rebuild_) rebuild_();
}

async::Task<> NopayHomeHooks::refresh() {
  std::weak_ptr<bool> alive = alive_;
  nopay::NopayEngine& engine = nopay::Nopay::engine();
  if (auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&engine); live && callbacks_.ownVpnCount)
    live->setOwnVpns(callbacks_.ownVpnCount());
  const bool signedIn = callbacks_.signedIn && callbacks_.signedIn();
  co_await engine.refresh(signedIn);
  if (!alive.lock()) co_return;
  follow();
  sync();
}

async::Task<> NopayHomeHooks::ringTapped() {
  nopay::NopayEngine& engine = nopay::Nopay::engine();
  if (view_.stage == NopayHomeStage::running) {
    co_await engine.turnOff();
  } else if (view_.stage == NopayHomeStage::vpnOff) {
    co_await engine.turnOn();
  }
}

void NopayHomeHooks::setView(NopayHomeView view) {
  view_ = std::move(view);
  if (attached_ && rebuild_) rebuild_();
}

bool NopayHomeHooks::active() const {
  return view_.stage == NopayHomeStage::picking || view_.stage == NopayHomeStage::running ||
         view_.stage == NopayHomeStage::vpnOff;
}

bool NopayHomeHooks::connectingLine(std::optional<double> ringSpace) const {
  if (view_.offerLoading && !active()) return false;
  return !(cardVisible() && ringSpace && *ringSpace <= 120);
}

std::optional<QString> NopayHomeHooks::ringLook() const {
  if (active()) return view_.tunnelLook.value_or(QStringLiteral("idle"));
  if (view_.offerLoading) return QStringLiteral("connecting");
  return std::nullopt;
}

std::optional<NopayBannerAction> NopayHomeHooks::bannerAction(bool signedIn) const {
  if (view_.stage != NopayHomeStage::offer || !signedIn) return std::nullopt;
  return NopayBannerAction{view_.minutes, view_.startTapped};
}

async::Task<bool> NopayHomeHooks::openTestCart(QString, bool, bool) {
  // No test cart without a running keep flow: the caller's checkout runs.
  co_return false;
}

async::Task<> NopayHomeHooks::guestRing() {
  const std::shared_ptr<bool> busy = guestRingBusy_;
  if (*busy || !attached_ || !callbacks_.openSignIn) co_return;
  *busy = true;
  // No test is offered without a running trial, so the guest goes on to sign up.
  auto signingUp = callbacks_.openSignIn(true);
  try {
    co_await std::move(signingUp);
  } catch (...) {
    *busy = false;
    throw;
  }
  *busy = false;
}

}  // namespace tolvan::app
