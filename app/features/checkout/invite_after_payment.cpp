/*
 * Offers the invite sheet after a payment, limited by how often the account has already seen or
 * ignored it. afterPayment() calls prepare(), which checks the device, the session, the stored
 * frequency and the server's summary, and hands the pending result to present(). present() waits,
 * records the show, opens the sheet, reports events and records how it was closed. The stored
 * state is one InviteFrequency in JSON per account, while runKeys_ holds what this service object
 * has already shown. Storage, network, navigation and events are reached through the
 * collaborators, which the constructor takes and defaults() fills with the app's own.
 */
#include "app/features/checkout/invite_after_payment.h"

#include <QDateTime>
#include <QQmlEngine>
#include <QDebug>
#include <QTimer>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_limit.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/utils/tv_device.h"
#include "app/widgets/referral/invite_friend_sheet_state.h"
#include "platform/async/completer.h"

namespace tolvan::app {

namespace {
using Json = nlohmann::ordered_json;
using services::AppActionEvents;

// Zero stands for everything unusable: a missing key, a non-integer such as 2.0, a value below 1
// or one beyond int. A damaged count thus reads as if nothing had been counted.
int positiveInt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<long long>();
  return v >= 1 && v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 0;
}

qint64 positiveLong(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<long long>();
  return v >= 1 ? v : 0;
}

async::Task<> waitMs(int ms) {
  auto done = async::Completer<>::create();
  // The lambda holds its own copy of done, and the timer needs a running Qt event loop in this
  // thread to fire.
  QTimer::singleShot(ms, [done] { done->complete(); });
  co_await *done;
}

const QString kSheetRoute = QStringLiteral("Invite friend sheet");
}  // namespace

QString inviteTriggerText(InviteTrigger trigger) {
  switch (trigger) {
    case InviteTrigger::appStore:
      return QStringLiteral("app_store");
    case InviteTrigger::applePay:
      return QStringLiteral("apple_pay");
    case InviteTrigger::balance:
      return QStringLiteral("balance");
    case InviteTrigger::gateway:
      return QStringLiteral("gateway");
  }
  return {};
}

QString inviteTriggerName(InviteTrigger trigger) {
  // The position is the enum value, so a new trigger needs its name at the same place here.
  static const char* names[] = {"appStore", "applePay", "balance", "gateway"};
  return QStringLiteral("InviteTrigger.") + QString::fromLatin1(names[static_cast<int>(trigger)]);
}

// A default state after shown(1000, "personal") is written as
// {"shows":1,"last_shown":1000,"ignored":0,"tiers":["personal"]}. An unset lastShown is left out,
// and decode() reads the absence back as unset.
std::string InviteFrequency::encode() const {
  Json out{{"shows", shows}};
  if (lastShown) out["last_shown"] = *lastShown;
  out["ignored"] = ignored;
  out["tiers"] = Json::array();
  for (const auto& t : tiers) out["tiers"].push_back(t);  // std::set: ascending
  return out.dump();
}

// Missing text, text that does not parse and JSON that is not an object all give the default
// state, the same as for an account with no record.
InviteFrequency InviteFrequency::decode(const std::optional<std::string>& text) {
  InviteFrequency f;
  if (!text) return f;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*text);
  } catch (...) {
    return f;
  }
  if (!value.is_object()) return f;
  f.shows = positiveInt(value, "shows");
  if (const qint64 last = positiveLong(value, "last_shown"); last > 0) f.lastShown = last;
  f.ignored = positiveInt(value, "ignored");
  const auto tiers = value.find("tiers");
  if (tiers != value.end() && tiers->is_array()) {
    for (const auto& t : *tiers)
      if (t.is_string()) f.tiers.insert(t.get<std::string>());
  } else if (f.shows >= 1) {
    // Shows without a tiers array are counted for "personal"; otherwise due() would take that tier
    // as new and ignore the repeat interval.
    f.tiers.insert("personal");
  }
  return f;
}

// The order of the tests matters: more than 2 ignored closes refuse even a tier not shown yet,
// while a new tier is due at once. With tiers {"personal"}, "personal" must wait kRepeatMs from
// lastShown, whichever tier set it, and another tier need not wait.
bool InviteFrequency::due(qint64 nowMs, const std::string& tier) const {
  if (ignored > 2) return false;
  if (!lastShown) return true;
  if (!tiers.count(tier)) return true;
  return nowMs - *lastShown >= InviteAfterPayment::kRepeatMs;
}

InviteFrequency InviteFrequency::shown(qint64 nowMs, const std::string& tier) const {
  InviteFrequency f = *this;
  ++f.shows;
  f.lastShown = nowMs;
  f.tiers.insert(tier);
  return f;
}

InviteFrequency InviteFrequency::closed(bool acted) const {
  InviteFrequency f = *this;
  // Counts ignored closes in a row: from 2, a close without action gives 3 and due() then refuses,
  // while one with action gives 0.
  f.ignored = acted ? 0 : f.ignored + 1;
  return f;
}

bool InviteOffer::promo() const {
  return summary.inviteePromo && summary.inviteePromo->enabled && summary.inviteePromo->available;
}

nlohmann::ordered_json InviteOffer::baseProps() const {
  return Json{{"placement", "after_payment"},
              {"surface", "app"},
              {"promo", promo()},
              {"rate_bps", summary.rateBps},
              {"first_rate_bps", summary.firstPaymentRateBps},
              {"vpn_tier", tier}};
}

InviteAfterPayment::Collaborators InviteAfterPayment::defaults() {
  using services::MyAPI;
  Collaborators c;
  c.read = [](std::string key) -> async::Task<std::optional<std::string>> {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const auto text = prefs->getString(key);
    co_return text ? std::optional<std::string>(text->toStdString()) : std::nullopt;
  };
  c.write = [](std::string key, std::string value) -> async::Task<bool> {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return co_await prefs->setString(key, QString::fromStdString(value));
  };
  c.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  c.tvMode = [] { return services::TvDevice::isTv(); };
  c.signedIn = [] { return MyAPI::auth(); };
  c.accountKey = [] { return MyAPI::accountKey(); };
  c.askServer = [] { return MyAPI::getReferralSummary(); };
  c.send = [](const std::string& name, nlohmann::ordered_json props) {
    AppActionEvents::send(name, std::move(props));
  };
  c.openReferralPage = [](NavigatorState* navigator) -> async::Task<> {
    // Named, never a braced temporary in the co_await: g++ 12 destroys those twice.
    auto pushing = MyNavigator::pushToRight(navigator, routes::kReferral,
                                            PageSpec{routes::pageUrl(routes::kReferral), {}});
    co_await std::move(pushing);
  };
  c.showSheet = [](NavigatorState* navigator, const InviteOffer& offer,
                   std::shared_ptr<InviteSheetSession> session)
      -> async::Task<std::optional<InviteSheetExit>> {
    auto state = std::make_shared<InviteFriendSheetState>(offer.summary, offer.baseProps());
    // The shared_ptr here owns the state; without this call the QML engine might take ownership
    // and delete the same object as well.
    QQmlEngine::setObjectOwnership(state.get(), QQmlEngine::CppOwnership);
    PageSpec page{routes::pageUrl(kSheetRoute),
                  {{QStringLiteral("model"), QVariant::fromValue<QObject*>(state.get())},
                   {QStringLiteral("tier"), QString::fromStdString(offer.tier)}}};
    auto pushing = MyNavigator::pushToOpacity(navigator, kSheetRoute, page);
    const QVariant result = co_await std::move(pushing);
    session->acted = state->acted();
    const QString exit = result.toMap().value(QStringLiteral("exit")).toString();
    if (exit == QLatin1String("details")) co_return InviteSheetExit::details;
    if (exit == QLatin1String("notNow")) co_return InviteSheetExit::notNow;
    if (exit == QLatin1String("closeButton")) co_return InviteSheetExit::closeButton;
    // A result without a known exit, such as none at all, ends as nullopt, which present() reports
    // as "backdrop".
    co_return std::nullopt;
  };
  c.wait = waitMs;
  return c;
}

InviteAfterPayment& InviteAfterPayment::instance() {
  static InviteAfterPayment service(defaults());
  return service;
}

InviteAfterPayment::InviteAfterPayment(Collaborators collaborators)
    : c_(std::move(collaborators)) {}

std::string InviteAfterPayment::storageKey(const QString& accountKey) {
  return "invite_after_payment.v1." + accountKey.toStdString();
}

// One run key per account and tier, such as "A1|personal", whereas storageKey() names a single
// record that covers all tiers of the account.
std::string InviteAfterPayment::runKey(const QString& accountKey, const std::string& tier) {
  return accountKey.toStdString() + "|" + tier;
}

async::Task<> InviteAfterPayment::afterPayment(InviteTrigger trigger, NavigatorState* navigator) {
  co_await present(navigator, prepare(trigger, "personal"));
}

async::Task<std::optional<InviteFrequency>> InviteAfterPayment::dueState(QString accountKey,
                                                                         std::string tier) {
  if (runKeys_.count(runKey(accountKey, tier))) co_return std::nullopt;
  InviteFrequency state;
  try {
    // If the read throws, state stays at its default, so a storage error is treated like an
    // account with no record and does not suppress the offer.
    state = InviteFrequency::decode(co_await c_.read(storageKey(accountKey)));
  } catch (const std::exception& e) {
    qDebug().noquote() << "[INVITE] state not read: " << e.what();
  }
  if (!state.due(c_.nowMs(), tier)) co_return std::nullopt;
  co_return state;
}

async::Task<std::optional<InviteOffer>> InviteAfterPayment::prepare(InviteTrigger trigger,
                                                                    std::string tier) {
  try {
    // The local checks come first, so the server is asked only when the sheet is due.
    if (c_.tvMode() || !c_.signedIn()) co_return std::nullopt;
    const auto key = c_.accountKey();
    if (!key || key->isEmpty()) co_return std::nullopt;
    const auto state = co_await dueState(*key, tier);
    if (!state) co_return std::nullopt;
    auto ask = withinLimit(c_.askServer(), std::chrono::seconds(10));
    const auto answer = co_await std::move(ask);
    if (!answer) {
      qDebug().noquote() << "[INVITE] skipped: the referral summary did not come";
      co_return std::nullopt;
    }
    if (!answer->isSuccess() || !answer->data) co_return std::nullopt;
    const models::ReferralSummary& summary = *answer->data;
    if (QString::fromStdString(summary.link).trimmed().isEmpty() || summary.rateBps < 1)
      co_return std::nullopt;
    // The awaits above leave time for a sign-out or an account switch; the summary must not be
    // shown to, or counted for, another account.
    if (!c_.signedIn() || c_.accountKey() != key) co_return std::nullopt;
    // With 2 stored shows the index is 3, the number of the show to come.
    co_return InviteOffer{*key, summary, trigger, state->shows + 1, tier};
  } catch (const std::exception& e) {
    qDebug().noquote() << "[INVITE] skipped: " << e.what();
  }
  co_return std::nullopt;
}

async::Task<> InviteAfterPayment::update(QString accountKey,
                                         std::function<InviteFrequency(InviteFrequency)> change) {
  try {
    const std::string key = storageKey(accountKey);
    // The record is read again rather than taken from the offer, since the delay and the open
    // sheet leave time for it to change. A read that throws skips the write and is only logged.
    const InviteFrequency next = change(InviteFrequency::decode(co_await c_.read(key)));
    if (const auto awaited = co_await c_.write(key, next.encode()); !awaited)
      throw std::runtime_error("the write failed");
  } catch (const std::exception& e) {
    qDebug().noquote() << "[INVITE] state not saved: " << e.what();
  }
}

async::Task<> InviteAfterPayment::present(NavigatorState* rawNavigator,
                                          async::Task<std::optional<InviteOffer>> pending) {
  // QPointer turns null when the navigator is destroyed, so it is tested again after awaits,
  // before the sheet or the referral page is opened.
  QPointer<NavigatorState> navigator(rawNavigator);
  try {
    const std::optional<InviteOffer> offer = co_await std::move(pending);
    if (!offer) co_return;
    co_await c_.wait(kDelayMs);
    if (!navigator) co_return;
    const std::string run = runKey(offer->accountKey, offer->tier);
    // Two payments close together can both pass dueState(), so the key is tested again after the
    // wait. No await lies between the test and the insert, so only the first goes on.
    if (runKeys_.count(run)) co_return;
    runKeys_.insert(run);
    const qint64 now = c_.nowMs();
    const std::string tier = offer->tier;
    // Named first: g++ 12 destroys a temporary lambda passed into a coroutine twice.
    std::function<InviteFrequency(InviteFrequency)> shownNow = [now, tier](InviteFrequency f) {
      return f.shown(now, tier);
    };
    // Recorded before the sheet opens, so a show counts even if the app ends while the sheet is
    // open. update() logs a failed write instead of passing it on, so the sheet still opens.
    co_await update(offer->accountKey, std::move(shownNow));
    Json shown = offer->baseProps();
    shown["trigger"] = inviteTriggerText(offer->trigger).toStdString();
    shown["show_index"] = offer->showIndex;
    c_.send("invite_friend_shown", shown);
    if (!navigator) co_return;
    auto session = std::make_shared<InviteSheetSession>();
    const std::optional<InviteSheetExit> exit = co_await c_.showSheet(navigator, *offer, session);
    if (exit == InviteSheetExit::details) {
      c_.send("invite_friend_details_opened", offer->baseProps());
      if (navigator) co_await c_.openReferralPage(navigator);
      // Opening the details skips closed(), leaving the ignored count as it was.
      co_return;
    }
    Json closed = offer->baseProps();
    // The details exit has returned above, so with the default showSheet the last branch can only
    // be closeButton.
    closed["how"] = !exit                              ? "backdrop"
                    : *exit == InviteSheetExit::notNow ? "not_now"
                                                       : "close_button";
    closed["acted"] = session->acted;
    c_.send("invite_friend_closed", closed);
    const bool acted = session->acted;
    std::function<InviteFrequency(InviteFrequency)> closedNow = [acted](InviteFrequency f) {
      return f.closed(acted);
    };
    co_await update(offer->accountKey, std::move(closedNow));
  } catch (const std::exception& e) {
    qDebug().noquote() << "[INVITE] not shown: " << e.what();
  }
}

}  // namespace tolvan::app
