// The gift purchase page's store route: the intent under a kept idempotency
// key, the store's purchase, and the watch of the gift it created.

#include "app/features/gift/gift_store_purchase.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QUuid>
#include <cmath>

#include "app/features/gift/gift_purchase_page.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;
using services::MyPurch;
using OJson = nlohmann::ordered_json;

// Hashes the UTF-8 bytes and gives 64 lower-case hex digits.
QString giftSha256(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Builds the text that decides whether two purchases are the same one. Fields are told apart by
// position, so a gift not sent by email still writes null for address and time. Trimming makes
// "Ann" and "Ann " equal. Changing the order or the defaults changes the digest, and drafts
// already stored no longer match.
QString giftPurchaseFingerprint(const GiftForm& form, bool byEmail, bool subscription) {
  OJson a = OJson::array();
  a.push_back(form.termMonths);
  a.push_back(form.recipientName.trimmed().toStdString());
  a.push_back(form.message.trimmed().toStdString());
  a.push_back(form.senderName.trimmed().toStdString());
  a.push_back(form.lang.isEmpty() ? std::string("en") : form.lang.toStdString());
  a.push_back(form.design.toStdString());
  a.push_back(byEmail ? OJson(form.email.trimmed().toStdString()) : OJson(nullptr));
  a.push_back(byEmail && form.sendAt ? OJson(GiftApi::utcText(*form.sendAt).toStdString())
                                     : OJson(nullptr));
  // The optional marks are appended only when set, so a form without them keeps its eight entries.
  if (byEmail && form.copyToMe) a.push_back("copy_to_me");
  if (subscription) a.push_back("subscription");
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  return QString::fromStdString(a.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// The owner goes into the key only as a hash. Without an owner the account revision stands in, so
// a draft made under one revision is not found under another.
std::string giftDraftKey(const char* prefix, const services::AccountRequestScope& scope) {
  const QString owner =
      scope.owner.isEmpty()
          ? QStringLiteral("opaque-session:") + QString::number(scope.expectedAccountRevision)
          : scope.owner;
  return std::string(prefix) + giftSha256(owner).toStdString();
}

// Gives the stored idempotency key only if the draft was made for the same form digest. Parsing
// runs without exceptions: broken text yields a discarded value, which is not an object, and the
// caller then makes a new key.
std::optional<QString> giftDraftKeyFor(const std::optional<QString>& stored, const QString& digest) {
  if (!stored) return std::nullopt;
  const OJson draft = OJson::parse(stored->toStdString(), nullptr, false);
  if (!draft.is_object()) return std::nullopt;
  const auto payload = draft.find("payload");
  const auto key = draft.find("key");
  if (payload == draft.end() || !payload->is_string() || key == draft.end() || !key->is_string())
    return std::nullopt;
  if (QString::fromStdString(payload->get<std::string>()) != digest) return std::nullopt;
  return QString::fromStdString(key->get<std::string>());
}

// One store attempt: bound to the account it began on and to the page.
struct GiftPurchasePageState::StoreAttempt {
  services::ScopePtr scope;
  // False once the page is destroyed or the account scope has ended. Code that resumes after a
  // wait asks it before touching the page.
  std::function<bool()> current;
  SharedPreferences* prefs = nullptr;
  std::string draftKey;
  QString idempotencyKey;
  // Set by the cancel callback, so that a completion reported as failed afterwards shows no error.
  bool canceled = false;

  // The removal is not awaited. Before beginAttempt has stored the preferences there is nothing to
  // remove, and the call does nothing.
  void clearDraft() const {
    if (prefs != nullptr && !draftKey.empty()) async::detach(prefs->remove(draftKey));
  }
};

namespace {

// Accepts capital ASCII letters only; googleRegion has already trimmed and upper-cased the answer.
bool twoLetters(const QString& region) {
  return region.size() == 2 && region[0] >= u'A' && region[0] <= u'Z' && region[1] >= u'A' &&
         region[1] <= u'Z';
}

// The pointer leads into the page's own map, so callers copy the offer before their first
// co_await.
const services::StoreOffer* offerFor(const GiftStoreOffers& offers, std::int64_t months) {
  const auto it = offers.find(months);
  return it == offers.end() ? nullptr : &it->second;
}

// What Google Play lists for a one-time product: its price in micros and currency.
std::optional<GiftPlayOneTimeOffer> oneTimeOf(const services::StoreOffer& offer) {
  const sys::StoreProduct& p = offer.details;
  if (p.kind != sys::StoreKind::googlePlay || !p.subscriptionOffers.empty() || p.currencyCode.isEmpty())
    return std::nullopt;
  // Rounding matters because the price is a floating-point number: 4.99 times a million may land
  // just below 4990000, and cutting it off would fail the exact comparison in admits().
  return GiftPlayOneTimeOffer{std::llround(p.rawPrice * 1'000'000), p.currencyCode};
}

QString quoteText(const GiftGoogleQuote& q) {
  const OJson j{{"product_id", q.productId.toStdString()},
                {"term_months", q.termMonths},
                {"amount_micros", q.amountMicros},
                {"currency", q.currency.toStdString()},
                {"region", q.region.toStdString()},
                {"expires_at", q.expiresAt.toIso8601()}};
  return QString::fromStdString(j.dump());
}

// Five strings follow one another here, so a swapped pair would still compile.
MyPurch::GiftIntent storeIntent(std::int64_t giftId, const QString& invoiceId,
                                const QString& productId, const QString& token,
                                const QString& basePlanId, const QString& status) {
  return {giftId, invoiceId, productId, token, basePlanId, status};
}

}  // namespace

QString GiftPurchasePageState::storeName() const {
  return googleNative() ? QStringLiteral("Google Play") : QStringLiteral("App Store");
}

// Chooses the route by platform and billing, and catches what the awaited routes throw. The term
// is taken by value because the coroutine outlives the caller's statement, and the page is checked
// before the error is shown, as it may have closed meanwhile.
async::Task<void> GiftPurchasePageState::payInStore(GiftTerm term) {
  QPointer<GiftPurchasePageState> self(this);
  try {
    const bool sub = bySubscription();
    if (!googleNative()) {
      co_await payApple(term, sub);
    } else if (sub) {
      co_await payGoogleSubscription(term);
    } else {
      co_await payGoogle(term);
    }
  } catch (const std::exception& e) {
    qWarning("[GIFT] store purchase failed: %s", e.what());
    if (self) self->failedDraft();
  }
}

// Ends the busy state along with showing the text, so the form can be used again. The stage is
// left as it is.
void GiftPurchasePageState::showStoreError(const QString& text) {
  busy_ = false;
  error_ = text;
  Q_EMIT changed();
}

void GiftPurchasePageState::failedDraft() { showStoreError(app::tr(QStringLiteral("store_activation_pending"))); }

// Races the store's country answer against a timer, which answers with an empty text after
// kStoreRegionWait. An empty result therefore means either no answer in time or a failed read, and
// each caller decides whether it can go on without a region.
async::Task<QString> GiftPurchasePageState::googleRegion() {
  auto done = async::Completer<QString>::create();
  // Kept as a local copy because the page may be gone when the wait ends; nothing after the
  // co_await reads a member.
  const std::shared_ptr<CheckoutClock> clock = ports_.clock;
  const int timer = clock->schedule(kStoreRegionWait, [done] { done->complete(QString()); });
  // The completer is a parameter and not a capture: the lambda object dies at the end of this
  // statement, while parameters live in the coroutine's frame.
  async::detach([](std::shared_ptr<async::Completer<QString>> done) -> async::Task<void> {
    QString country;
    try {
      country = co_await MyPurch::storeCountryCode();
    } catch (const std::exception&) {
      country.clear();
    }
    done->complete(country);
  }(done));
  const QString answer = co_await *done;
  clock->cancel(timer);
  co_return answer.trimmed().toUpper();
}

// Prepares what a request to the backend needs: the account binding, the draft's place and the
// idempotency key. A null result means stop, either silently because the page or account is gone,
// or with the error already shown because the draft could not be written.
async::Task<GiftPurchasePageState::AttemptPtr> GiftPurchasePageState::beginAttempt(
    const char* prefix, const GiftForm& form, bool subscription, services::ScopePtr scope) {
  QPointer<GiftPurchasePageState> self(this);
  auto attempt = std::make_shared<StoreAttempt>();
  attempt->scope = scope;
  attempt->current = [self, scope] { return self && scope->isCurrent(); };
  attempt->draftKey = giftDraftKey(prefix, *scope);
  // Computed before the first wait, so the digest describes the form as it was when payment began.
  const QString digest = giftSha256(giftPurchaseFingerprint(form, byEmail_, subscription));
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!attempt->current()) co_return nullptr;
  attempt->prefs = prefs;
  // The same form reuses its stored key, so a repeated try reaches the backend as the same
  // request. Any change to the form gives another digest and a new UUID.
  attempt->idempotencyKey = giftDraftKeyFor(prefs->getString(attempt->draftKey), digest)
                                .value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
  const OJson draft{{"payload", digest.toStdString()},
                    {"key", attempt->idempotencyKey.toStdString()}};
  // Written before the intent is requested: if the answer is lost or the app closes, the next try
  // still finds the key.
  const bool written =
      co_await prefs->setString(attempt->draftKey, QString::fromStdString(draft.dump()));
  // Checked on its own because failedDraft touches the page, whereas the wider current() check
  // would also hide a write error when only the account changed.
  if (!self) co_return nullptr;
  if (!written) {
    failedDraft();
    co_return nullptr;
  }
  if (!attempt->current()) co_return nullptr;
  co_return attempt;
}

// The store account the purchase is made for, read once the intent stands;
// none when the attempt ended meanwhile or the read failed (the attempt then
// ends with the read's own text).
async::Task<std::optional<QString>> GiftPurchasePageState::storeAccount(AttemptPtr attempt,
                                                                       services::ScopePtr scope) {
  auto reading = MyAPI::getAccountInfo(scope, true, attempt->current);
  const auto account = co_await std::move(reading);
  // Comes before the result is looked at, since storeFailed and its texts belong to a page that
  // may be gone.
  if (!attempt->current()) co_return std::nullopt;
  if (!account.isSuccess()) {
    const QString text = account.message.value_or(QString());
    storeFailed(attempt, text.isEmpty() ? app::tr(QStringLiteral("store_activation_pending")) : text);
    co_return std::nullopt;
  }
  co_return QString::fromStdString(account.data->clientId);
}

// Records the gift and moves the page to waiting before any store window opens. The result tells
// the caller whether to stop: true means the gift was already settled and must not be bought
// again, false means the purchase should go on.
async::Task<bool> GiftPurchasePageState::acceptIntent(AttemptPtr attempt, std::int64_t giftId,
                                                      bool settled, const GiftTerm& term) {
  created_ = GiftCreated{giftId, QString()};
  stage_ = Stage::waiting;
  busy_ = false;
  Q_EMIT changed();
  if (!settled) co_return false;
  // The backend knows the gift as paid already: the watch finds it.
  AppActionEvents::send(
      "gift_checkout_recovered",
      {{"gift_id", giftId},
       {"term_months", term.termMonths},
       {"method", method_.toStdString()},
       {"checkout", in_.checkout.route == CheckoutRoute::gateway ? "gateway" : "store"},
       {"reason", checkoutReasonText(in_.checkout.reason).toStdString()}});
  const bool decisive = co_await checkOnce();
  // Asks the scope and not current(), so the draft is also dropped when the page closed during the
  // check but the account stayed the same.
  if (decisive && attempt->scope->isCurrent()) attempt->clearDraft();
  // Page members are touched only after current() has confirmed that the page still exists.
  // Without a decisive answer the watch goes on by polling.
  if (attempt->current() && !decisive) {
    error_ = app::tr(QStringLiteral("store_activation_pending"));
    Q_EMIT changed();
    poll();
  }
  co_return true;
}

// Keeps the waiting stage and the created gift, shows the text and asks for the gift's state once
// more. An attempt that is no longer current is dropped without a word.
void GiftPurchasePageState::storeFailed(const AttemptPtr& attempt, const QString& text) {
  if (!attempt->current()) return;
  error_ = text;
  Q_EMIT changed();
  async::detach(checkOnce());
}

// Builds the three answers the store may give. Each holds the attempt by shared pointer, which
// keeps it alive as long as the store holds the callbacks, and uses the page only after current()
// has passed.
GiftPurchasePageState::StoreCallbacks GiftPurchasePageState::storeCallbacks(AttemptPtr attempt,
                                                                            bool googleOnce) {
  QPointer<GiftPurchasePageState> self(this);
  StoreCallbacks cb;
  cb.failed = [self, attempt, googleOnce](const QString& text) {
    if (!attempt->current()) return;
    // The failure is recognised by its translated text, so the comparison works only while both
    // sides use the same translation key and language. No product id is passed on, so this path
    // need not record a mismatch event.
    if (googleOnce && text == app::tr(QStringLiteral("store_offer_changed"))) {
      self->storePriceMismatch(attempt);
      return;
    }
    self->storeFailed(attempt, text);
  };
  cb.completed = [self, attempt](bool ok) {
    if (!attempt->current()) return;
    if (ok) {
      // The purchase is done, so the key is dropped; buying an identical gift later then starts
      // under a new one.
      attempt->clearDraft();
      async::detach(self->checkOnce());
      self->poll();
      return;
    }
    if (attempt->canceled) return;
    self->storeFailed(attempt, app::tr(QStringLiteral("store_activation_pending")));
  };
  cb.canceled = [self, attempt] {
    // Set before the current() check, so the mark stands even if the page or account has already
    // gone.
    attempt->canceled = true;
    if (!attempt->current()) return;
    attempt->clearDraft();
    // A resumed purchase has no form to return to, so the page is left; otherwise the gift is
    // forgotten and the form opens again.
    if (self->resuming()) {
      if (self->ports_.leave) self->ports_.leave();
      return;
    }
    self->created_.reset();
    self->stage_ = Stage::form;
    self->busy_ = false;
    Q_EMIT self->changed();
  };
  return cb;
}

// Ends an attempt whose price no longer holds. Dropping the draft makes the next try use a new
// key, and polling stops because no payment is expected. The event is recorded only when a product
// id is given and a recorder is set.
void GiftPurchasePageState::storePriceMismatch(const AttemptPtr& attempt,
                                               std::optional<QString> productId,
                                               std::optional<GiftGoogleQuote> quote) {
  if (attempt) attempt->clearDraft();
  stopPoll();
  if (productId && MyPurch::recordPurchase) {
    services::StorePurchaseEvent event;
    event.name = "store_purchase_failed";
    event.productId = *productId;
    event.detail = QStringLiteral("gift_quote_mismatch");
    event.reason = QStringLiteral("offer_changed");
    MyPurch::recordPurchase(event);
  }
  QString text = app::tr(QStringLiteral("gift_store_price_mismatch"), {{"store", storeName()}});
  // The expiry text is chosen only for a resumed purchase with a known quote. A quote ending at
  // 10:15 already counts as expired at 10:15 exactly.
  if (resuming() && quote && !(quote->expiresAt > DateTime::now().toUtc()))
    text = app::tr(QStringLiteral("gift_resume_quote_expired"));
  busy_ = false;
  error_ = text;
  // When resuming, the created gift and the stage are kept and the failure is only marked; a new
  // purchase goes back to the form.
  if (resuming()) {
    resumeFailed_ = true;
  } else {
    created_.reset();
    stage_ = Stage::form;
  }
  Q_EMIT changed();
}

// Runs in a fixed order: listed offer, draft, intent, settled check, account read, store. Each
// wait is followed by a check that the attempt still stands, so a closed page or changed account
// ends it before the purchase starts.
async::Task<void> GiftPurchasePageState::payApple(GiftTerm term, bool bySubscription) {
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const services::StoreOffer* listed =
      offerFor(bySubscription ? in_.appleSubscriptionOffers : in_.appleOffers, term.termMonths);
  if (listed == nullptr) {
    showStoreError(app::tr(QStringLiteral("store_offer_changed")));
    co_return;
  }
  // A copy, because the offers belong to the page and this one is used after several waits.
  const services::StoreOffer offer = *listed;
  GiftForm filled = form();
  filled.termMonths = static_cast<int>(term.termMonths);
  filled.billing = bySubscription ? GiftBilling::subscription : GiftBilling::once;
  QPointer<GiftPurchasePageState> self(this);
  const AttemptPtr attempt = co_await beginAttempt(gift_drafts::kApple, filled, bySubscription, scope);
  if (!attempt) co_return;
  auto asking = GiftApi::createAppleIntent(filled, attempt->idempotencyKey, scope, attempt->current);
  const auto answer = co_await std::move(asking);
  if (!attempt->current()) co_return;
  // The backend must name the very product that was listed, otherwise the store could charge for
  // another one. The data is read only after success is known.
  if (!answer.isSuccess() || answer.data->productId != offer.id()) {
    showStoreError(answer.isSuccess() ? app::tr(QStringLiteral("store_offer_changed"))
                                      : giftErrorText(answer.code, answer.message));
    co_return;
  }
  const GiftAppleIntent intent = *answer.data;
  const bool handled = co_await acceptIntent(attempt, intent.giftId, intent.isSettled(), term);
  if (handled || !self) co_return;
  attempt->canceled = false;
  const std::optional<QString> clientId = co_await storeAccount(attempt, scope);
  if (!clientId) co_return;
  const StoreCallbacks cb = storeCallbacks(attempt, false);
  // The store call follows the product the backend returned, which the check above has matched
  // with the listed offer.
  if (isGiftSubscriptionStoreProduct(intent.productId)) {
    MyPurch::buyGiftSubscriptionApple(
        scope, *clientId,
        storeIntent(intent.giftId, intent.invoiceId, intent.productId, intent.storeAccountToken,
                    QString(), intent.status),
        attempt->current, offer, cb.canceled, cb.failed, cb.completed);
  } else {
    MyPurch::buyGiftApple(scope, *clientId, intent.invoiceId, attempt->current, offer, cb.canceled,
                          cb.failed, cb.completed, intent.storeAccountToken);
  }
}

// Like the Apple route, but the price is bound to a quote: the region is needed first, and the
// quote is compared with the store's listing before the purchase opens.
async::Task<void> GiftPurchasePageState::payGoogle(GiftTerm term) {
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const services::StoreOffer* listed = offerFor(in_.googleOffers, term.termMonths);
  if (listed == nullptr) {
    showStoreError(app::tr(QStringLiteral("store_offer_changed")));
    co_return;
  }
  const services::StoreOffer offer = *listed;
  QPointer<GiftPurchasePageState> self(this);
  const QString region = co_await googleRegion();
  // Written out by hand because no attempt, and so no current(), exists yet.
  if (!self || !scope->isCurrent()) co_return;
  // The quote is made for a region, so without a two-letter code the purchase stops before a draft
  // is written.
  if (!twoLetters(region)) {
    showStoreError(app::tr(QStringLiteral("store_offer_changed")));
    co_return;
  }
  GiftForm filled = form();
  filled.termMonths = static_cast<int>(term.termMonths);
  filled.billing = GiftBilling::once;
  const AttemptPtr attempt = co_await beginAttempt(gift_drafts::kGoogle, filled, false, scope);
  if (!attempt) co_return;
  auto asking = GiftApi::createGoogleIntent(filled, region, attempt->idempotencyKey, scope,
                                            attempt->current);
  const auto answer = co_await std::move(asking);
  if (!attempt->current()) co_return;
  // A settled intent passes even if its product differs, as nothing more is bought for it; an
  // unsettled one must match the offer.
  if (!answer.isSuccess() || !(answer.data->isSettled() || answer.data->productId == offer.id())) {
    showStoreError(answer.isSuccess() ? app::tr(QStringLiteral("store_offer_changed"))
                                      : giftErrorText(answer.code, answer.message));
    co_return;
  }
  const GiftGoogleIntent intent = *answer.data;
  const bool handled = co_await acceptIntent(attempt, intent.giftId, intent.isSettled(), term);
  if (handled || !self) co_return;
  attempt->canceled = false;
  // The term is compared here because admits() does not look at it. At this point the gift already
  // exists and the page is waiting, so a refusal has to go through storePriceMismatch to undo that
  // state.
  if (intent.quote.termMonths != term.termMonths ||
      !intent.quote.admits(offer, oneTimeOf(offer), region, DateTime::now().toUtc())) {
    storePriceMismatch(attempt, offer.id(), intent.quote);
    co_return;
  }
  // With the flag set, a changed offer reported by the store is handled as a price mismatch and
  // not as a plain failure.
  const StoreCallbacks cb = storeCallbacks(attempt, true);
  auto reading = MyAPI::getAccountInfo(scope, true, attempt->current);
  const auto account = co_await std::move(reading);
  if (!attempt->current()) co_return;
  if (!account.isSuccess()) {
    const QString text = account.message.value_or(QString());
    // Sent through the callback, so this failure follows the same handling as one reported by the
    // store.
    cb.failed(text.isEmpty() ? app::tr(QStringLiteral("store_activation_pending")) : text);
    co_return;
  }
  MyPurch::buyGiftGoogle(scope, QString::fromStdString(account.data->clientId), intent.invoiceId,
                         attempt->current, offer, cb.canceled, cb.failed, cb.completed,
                         quoteText(intent.quote), intent.storeAccountToken);
}

// The subscription route carries no quote, so price is not compared here; product and base plan
// are matched instead.
async::Task<void> GiftPurchasePageState::payGoogleSubscription(GiftTerm term) {
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const services::StoreOffer* listed = offerFor(in_.googleSubscriptionOffers, term.termMonths);
  if (listed == nullptr) {
    showStoreError(app::tr(QStringLiteral("store_offer_changed")));
    co_return;
  }
  const services::StoreOffer offer = *listed;
  QPointer<GiftPurchasePageState> self(this);
  const QString region = co_await googleRegion();
  if (!self || !scope->isCurrent()) co_return;
  GiftForm filled = form();
  filled.termMonths = static_cast<int>(term.termMonths);
  filled.billing = GiftBilling::subscription;
  const AttemptPtr attempt =
      co_await beginAttempt(gift_drafts::kGoogleSubscription, filled, true, scope);
  if (!attempt) co_return;
  // The region is optional on this route: anything but two capital letters is sent as an empty
  // text, and the purchase goes on.
  auto asking = GiftApi::createGoogleSubscriptionIntent(
      filled, twoLetters(region) ? region : QString(), attempt->idempotencyKey, scope,
      attempt->current);
  const auto answer = co_await std::move(asking);
  if (!attempt->current()) co_return;
  // An offer without a base plan compares as empty, and the intent reader refuses an empty plan,
  // so such an offer cannot match.
  const bool sameOffer = answer.isSuccess() && answer.data->productId == offer.id() &&
                         answer.data->basePlanId == offer.basePlanId.value_or(QString());
  if (!answer.isSuccess() || !(answer.data->isSettled() || sameOffer)) {
    showStoreError(answer.isSuccess() ? app::tr(QStringLiteral("store_offer_changed"))
                                      : giftErrorText(answer.code, answer.message));
    co_return;
  }
  const GiftGoogleSubscriptionIntent intent = *answer.data;
  // From here on the gift is recorded and the page waits; a settled gift ends the route before the
  // account read and the store call.
  const bool handled = co_await acceptIntent(attempt, intent.giftId, intent.isSettled(), term);
  if (handled || !self) co_return;
  attempt->canceled = false;
  const std::optional<QString> clientId = co_await storeAccount(attempt, scope);
  if (!clientId) co_return;
  const StoreCallbacks cb = storeCallbacks(attempt, false);
  MyPurch::buyGiftSubscriptionGoogle(
      scope, *clientId,
      storeIntent(intent.giftId, intent.invoiceId, intent.productId, intent.storeAccountToken,
                  intent.basePlanId, intent.status),
      attempt->current, offer, cb.canceled, cb.failed, cb.completed);
}

}  // namespace tolvan::app
