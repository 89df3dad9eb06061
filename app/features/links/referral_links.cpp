/*
 * Reads referral codes, plans and promos out of links or bare text, stores them in the preferences
 * and announces changes through static notifiers. A code comes in through consider or through the
 * deferred match, waits as pending, and is sent to the account by attachIfPending once someone is
 * signed in. Plan, promo and percent feed the invitation banner, which planChanged recomputes
 * after each change. In both ways in, the code is stored last, after the plan and promo that
 * belong to it. Most preference errors are swallowed and read as "nothing stored".
 */
#include "app/features/links/referral_links.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include "app/features/checkout/promo_links.h"
#include "app/features/links/link_hosts.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

QUrlQuery bareQuery(const QString& text) {
  return QUrlQuery(text);
}

QString queryValue(const QUrlQuery& query, const char* name) {
  return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// The link's own query when the text is a link with a scheme, else the text read as a query.
std::optional<QUrlQuery> linkQuery(const QString& text) {
  const QString trimmed = text.trimmed();
  const QUrl uri(trimmed, QUrl::StrictMode);
  // Text such as "ref=ABCD2346&plan=free" parses as a relative address without a scheme, so it is
  // read as a query instead.
  if (uri.isValid() && !uri.scheme().isEmpty()) return QUrlQuery(uri);
  return bareQuery(trimmed);
}

}  // namespace

// Only these four words pass, after trimming and lowercasing: " Shared " gives "shared", and an
// unknown word gives none.
std::optional<QString> InvitePlan::fromLink(const QString& value) {
  const QString plan = value.trimmed().toLower();
  if (plan == QLatin1String("personal") || plan == QLatin1String("shared") ||
      plan == QLatin1String("choice") || plan == QLatin1String("free"))
    return plan;
  return std::nullopt;
}

ValueNotifier<std::optional<QString>>& ReferralLinks::codeNotifier() {
  static ValueNotifier<std::optional<QString>> code{std::nullopt};
  return code;
}

ValueNotifier<int>& ReferralLinks::planRevision() {
  static ValueNotifier<int> revision{0};
  return revision;
}

ValueNotifier<std::optional<PendingInvite>>& ReferralLinks::inviteOffer() {
  static ValueNotifier<std::optional<PendingInvite>> offer{std::nullopt};
  return offer;
}

// Hyphens and case are forgiven, so "abcd-2346" becomes "ABCD2346". The alphabet leaves out I, O,
// S, 0, 1 and 5, and the length of 6 to 16 is counted after the hyphens are gone.
std::optional<QString> ReferralLinks::valid(const QString& candidate) {
  static const QRegularExpression shape(QStringLiteral("^[A-HJ-NP-RT-Z2-46-9]{6,16}$"));
  QString code = candidate.trimmed().toUpper();
  code.remove(QLatin1Char('-'));
  if (!shape.match(code).hasMatch()) return std::nullopt;
  return code;
}

std::optional<QString> ReferralLinks::codeFromText(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  // The length limit comes before any parsing, so long pasted text is turned away cheaply.
  if (trimmed.isEmpty() || trimmed.size() > 600) return std::nullopt;
  const QUrl uri(trimmed, QUrl::StrictMode);
  if (uri.isValid() && !uri.scheme().isEmpty()) {
    const QString scheme = uri.scheme().toLower();
    const bool custom = scheme == QLatin1String("tolvanvpn");
    const bool site = (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
                      isWebSiteHost(uri.host().toLower());
    // A link of another scheme or site ends here, even when its query holds a well-formed code.
    if (!custom && !site) return std::nullopt;
    const QStringList segments = uri.path(QUrl::FullyDecoded).split('/', Qt::SkipEmptyParts);
    // In an app link "r" may stand as the host, which leaves the code as the only path segment. In
    // a web link "r" is the first of two segments, handled by the next check.
    if (custom && uri.host().toLower() == QLatin1String("r") && segments.size() == 1)
      return valid(segments[0]);
    if (segments.size() == 2 && segments[0] == QLatin1String("r")) return valid(segments[1]);
    const QUrlQuery query(uri);
    // The first name present decides. If "ref_code" is there but malformed, the result is none and
    // "ref" is not tried.
    for (const char* name : {"ref_code", "ref"})
      if (query.hasQueryItem(QString::fromLatin1(name))) return valid(queryValue(query, name));
    return std::nullopt;
  }
  // A code can't contain "=", so such text can only be a query.
  if (trimmed.contains(QLatin1Char('='))) {
    const QUrlQuery query = bareQuery(trimmed);
    for (const char* name : {"ref_code", "ref"})
      if (query.hasQueryItem(QString::fromLatin1(name))) return valid(queryValue(query, name));
    return std::nullopt;
  }
  return valid(trimmed);
}

// A plan counts only beside a valid code, so a link with "plan" alone yields none, as does a plan
// word fromLink doesn't know.
std::optional<QString> ReferralLinks::planFromText(const QString& text) {
  if (!codeFromText(text)) return std::nullopt;
  const auto query = linkQuery(text);
  if (!query || !query->hasQueryItem(QStringLiteral("plan"))) return std::nullopt;
  return InvitePlan::fromLink(queryValue(*query, "plan"));
}

// The promo follows the same rule as the plan: without a referral code in the same text it is not
// read here.
std::optional<QString> ReferralLinks::promoFromText(const QString& text) {
  if (!codeFromText(text)) return std::nullopt;
  const auto query = linkQuery(text);
  if (!query || !query->hasQueryItem(QStringLiteral("promo"))) return std::nullopt;
  return PromoLinks::normalize(queryValue(*query, "promo"));
}

// Reads the discount from the digits that end a promo code: "SAVE20" gives 20. "SAVE0" is out of
// range, and "SAVE100" doesn't match because at most two digits may follow the letters.
std::optional<int> ReferralLinks::percentFromCode(const QString& promoCode) {
  static const QRegularExpression shape(QStringLiteral("^[A-Z]+(\\d{1,2})$"));
  const auto match = shape.match(promoCode);
  if (!match.hasMatch()) return std::nullopt;
  const int percent = match.captured(1).toInt();
  if (percent < 1 || percent > 99) return std::nullopt;
  return percent;
}

async::Task<bool> ReferralLinks::consider(QString text, QString source) {
  const std::optional<QString> code = codeFromText(text);
  if (!code) co_return false;
  if (const auto promo = promoFromText(text)) co_await PromoLinks::save(promo);
  // Called even when the link has no plan, which removes the plan and percent of an earlier
  // invitation.
  co_await setPendingPlan(planFromText(text));
  // Last, because this announces the code: whoever reacts to it finds the promo and plan steps
  // already done.
  co_await setPendingCode(*code, source);
  co_return true;
}

async::Task<> ReferralLinks::setPendingCode(QString code, QString source) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(kPendingCodeKey, code);
    co_await prefs->setString(kPendingSourceKey, source);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("ReferralLinks: не удалось сохранить код: ") +
                              QString::fromUtf8(e.what());
  }
  // Outside the try, so the code is announced even when saving it threw.
  codeNotifier().setValue(code);
}

async::Task<> ReferralLinks::setPendingPlan(std::optional<QString> value,
                                            std::optional<int> promoPercent) {
  // Callers may pass a raw word, such as the server's plan in a deferred match, so it is filtered
  // here again. An unknown word acts like no plan and clears the stored one.
  const std::optional<QString> plan = value ? InvitePlan::fromLink(*value) : std::nullopt;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (!plan) {
      co_await prefs->remove(kPendingPlanKey);
    } else {
      co_await prefs->setString(kPendingPlanKey, *plan);
      // A new plan shows the banner again.
      co_await prefs->remove(kBannerDismissedKey);
    }
    // The percent has no meaning without a plan. It is also removed when the new plan comes
    // without one, so an old percent can't stick to a new invitation.
    if (!plan || !promoPercent) {
      co_await prefs->remove(kPendingPercentKey);
    } else {
      co_await prefs->setInt(kPendingPercentKey, *promoPercent);
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("ReferralLinks: не удалось сохранить план: ") +
                              QString::fromUtf8(e.what());
  }
  co_await planChanged();
}

// The revision grows first, whether or not anything differs. The offer is set only when it differs
// from the current one, and a dismissed banner makes it none.
async::Task<> ReferralLinks::planChanged() {
  planRevision().setValue(planRevision().value() + 1);
  const bool dismissed = co_await inviteBannerDismissed();
  std::optional<PendingInvite> invite;
  if (!dismissed) invite = co_await pendingInvite();
  if (inviteOffer().value() != invite) inviteOffer().setValue(invite);
}

async::Task<std::optional<QString>> ReferralLinks::pendingCode() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return prefs->getString(kPendingCodeKey);
  } catch (...) {
  }
  co_return std::nullopt;
}

// A missing source and an unreadable preference both give "link", so attachIfPending has a source
// to send.
async::Task<QString> ReferralLinks::pendingSource() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return prefs->getString(kPendingSourceKey).value_or(QStringLiteral("link"));
  } catch (...) {
  }
  co_return QStringLiteral("link");
}

async::Task<std::optional<QString>> ReferralLinks::pendingPlan() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // The stored word is checked again, so a value that is not one of the known plans reads as
    // none.
    if (const auto plan = prefs->getString(kPendingPlanKey)) co_return InvitePlan::fromLink(*plan);
  } catch (...) {
  }
  co_return std::nullopt;
}

// Without a plan there is no invitation, even if a promo is saved. Without a promo the invitation
// still stands, with an empty code and percent 0.
async::Task<std::optional<PendingInvite>> ReferralLinks::pendingInvite() {
  const std::optional<QString> plan = co_await pendingPlan();
  if (!plan) co_return std::nullopt;
  const std::optional<QString> promo = co_await PromoLinks::pending();
  std::optional<qint64> stored;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    stored = prefs->getInt(kPendingPercentKey);
  } catch (...) {
  }
  PendingInvite invite{*plan, QString(), 0};
  if (promo && !promo->isEmpty()) {
    invite.code = *promo;
    // A stored percent from 1 to 99 wins over the digits in the code. With "SAVE20" and 35 stored
    // the banner gets 35; with nothing stored it gets 20.
    if (stored && *stored >= 1 && *stored <= 99)
      invite.percent = static_cast<int>(*stored);
    else
      invite.percent = percentFromCode(*promo).value_or(0);
  }
  co_return invite;
}

async::Task<bool> ReferralLinks::attachIfPending() {
  ++attachAsked_;
  // Leaving here keeps the pending code, so a call after sign-in can still attach it.
  if (!MyAPI::auth()) co_return false;
  if (const bool attached = co_await attachedOnce(); attached) co_return false;
  const std::optional<QString> code = co_await pendingCode();
  if (!code || code->isEmpty()) co_return false;
  const QString source = co_await pendingSource();
  std::optional<QString> install;
  // The install id goes along only for a code that came from the deferred match. Passing false
  // reads the id that the match stored and creates no new one.
  if (source == QLatin1String("deferred_match")) install = co_await installId(false);
  auto attaching = MyAPI::attachReferralCode(*code, install, source);
  const auto result = co_await std::move(attaching);
  // Nothing is cleared on a failed call, so the next call tries the same code again.
  if (!result.isSuccess() || !result.data) co_return false;
  // Any answer from the server settles the matter: the code is dropped and the flag set even when
  // the result is not "attached", which only changes the returned value.
  co_await clearPendingCode();
  co_await markAttached();
  co_return *result.data == services::ReferralAttachResult::attached;
}

async::Task<> ReferralLinks::markAttached() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setBool(kAttachedOnceKey, true);
  } catch (...) {
  }
}

async::Task<bool> ReferralLinks::attachedOnce() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return prefs->getBool(kAttachedOnceKey).value_or(false);
  } catch (...) {
  }
  co_return false;
}

// Returns the stored id if there is one, and with `create` makes and stores a new one. A new id
// that could not be stored is not returned, since a later call would not find the same one.
async::Task<std::optional<QString>> ReferralLinks::installId(bool create) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (const auto id = prefs->getString(kInstallIdKey); id && !id->isEmpty()) co_return *id;
    if (!create) co_return std::nullopt;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const bool stored = co_await prefs->setString(kInstallIdKey, id);
    if (!stored) co_return std::nullopt;
    co_return id;
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<std::optional<models::ReferralDeferredStatus>> ReferralLinks::matchDeferredOnce(
    SharedTask<std::monostate> initialLinkHandled) {
  matchAsked_ = true;
  if (!deferredEnabled) co_return std::nullopt;
  // The launch link goes first, so that its code wins over a match; but not for ever.
  if (initialLinkHandled.valid()) {
    // A timeout or a failure of the launch link is ignored: the match then goes ahead without it.
    try {
      auto handled = initialLinkHandled.get();
      auto bounded = async::timeout(std::move(handled), launchLinkLimit);
      co_await std::move(bounded);
    } catch (...) {
    }
  }
  try {
    auto asking = matchDeferredNow();
    co_return co_await std::move(asking);
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<std::optional<models::ReferralDeferredStatus>> ReferralLinks::matchDeferredNow() {
  using Status = models::ReferralDeferredStatus;
  // Unlike in most methods here, errors are not caught inside; matchDeferredOnce catches them and
  // returns none.
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (prefs->getBool(kDeferredCheckedKey).value_or(false)) co_return std::nullopt;
  const std::optional<QString> pending = co_await pendingCode();
  const bool attached = co_await attachedOnce();
  // Someone signed in, an earlier attachment or a waiting code makes a match pointless, so the
  // question is closed for good.
  if (MyAPI::auth() || attached || (pending && !pending->isEmpty())) {
    co_await prefs->setBool(kDeferredCheckedKey, true);
    co_return std::nullopt;
  }
  const qint64 attempts = prefs->getInt(kDeferredAttemptsKey).value_or(0);
  if (attempts >= kDeferredAttempts) {
    co_await prefs->setBool(kDeferredCheckedKey, true);
    co_return std::nullopt;
  }
  // Counted before the request, so a failed or interrupted one uses up an attempt too. With a
  // limit of 3, counts 0, 1 and 2 still ask; the next run finds 3 and closes the question.
  co_await prefs->setInt(kDeferredAttemptsKey, attempts + 1);
  const std::optional<QString> install = co_await installId(true);
  if (!install) co_return std::nullopt;
  auto asking = MyAPI::matchDeferredReferral(*install, QStringLiteral("windows"));
  const auto answer = co_await std::move(asking);
  // The checked flag stays unset here, so a later run may ask again while attempts remain.
  if (!answer.isSuccess() || !answer.data) co_return std::nullopt;
  co_await prefs->setBool(kDeferredCheckedKey, true);
  const models::ReferralDeferredMatch& match = *answer.data;
  if (match.status != Status::matched) co_return match.status;
  const std::optional<QString> code =
      valid(QString::fromStdString(match.code.value_or(std::string())));
  // Read again because a link may have brought a code while the request was under way. That code
  // wins, and the match is reported as unmatched.
  const std::optional<QString> pendingNow = co_await pendingCode();
  if (!code || (pendingNow && !pendingNow->isEmpty())) co_return Status::unmatched;
  std::optional<QString> promo;
  if (match.promoCode) promo = PromoLinks::normalize(QString::fromStdString(*match.promoCode));
  if (promo) co_await PromoLinks::save(promo);
  std::optional<int> percent;
  // The server's percent is kept only with a promo that passed normalize, as it describes that
  // promo.
  if (promo && match.percent) percent = static_cast<int>(*match.percent);
  const std::optional<QString> plan =
      match.plan ? std::optional<QString>(QString::fromStdString(*match.plan)) : std::nullopt;
  co_await setPendingPlan(plan, percent);
  // This source is what later makes attachIfPending send the install id.
  co_await setPendingCode(*code, QStringLiteral("deferred_match"));
  co_return Status::matched;
}

async::Task<bool> ReferralLinks::inviteBannerDismissed() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return prefs->getBool(kBannerDismissedKey).value_or(false);
  } catch (...) {
  }
  co_return false;
}

async::Task<> ReferralLinks::dismissInviteBanner() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setBool(kBannerDismissedKey, true);
  } catch (...) {
  }
  // Recomputing the offer withdraws the banner at once. The dismissal lasts until setPendingPlan
  // stores a new plan.
  co_await planChanged();
}

async::Task<> ReferralLinks::clearPendingCode() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kPendingCodeKey);
    co_await prefs->remove(kPendingSourceKey);
  } catch (...) {
  }
  // Listeners are told only when there was a code to withdraw.
  if (codeNotifier().value()) codeNotifier().setValue(std::nullopt);
}

// Removes the plan and percent but leaves the promo and the referral code alone.
async::Task<> ReferralLinks::clearPendingPlan() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kPendingPlanKey);
    co_await prefs->remove(kPendingPercentKey);
  } catch (...) {
  }
  co_await planChanged();
}

// Only the attached flag goes. A pending code, the install id and the deferred-match flags stay as
// they are.
async::Task<> ReferralLinks::reset() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kAttachedOnceKey);
  } catch (...) {
  }
}

}  // namespace tolvan::app
