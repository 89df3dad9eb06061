// The purchase half of the store service: one store sale for an order the
// server created, tied to its attempt and account, with its error texts,
// analytics and the gift buys (which sell nothing here).

#include <cxxabi.h>

#include <QDebug>
#include <cstdlib>

#include "app/services/translate.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/purchase_error_handler.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/store_product_mapping.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::services {

using sys::PurchaseStatus;
using sys::PurchaseUpdate;
using sys::StoreError;
using sys::StoreKind;

namespace {

// Runs one store checkout from the caller's order to its closing callback. buy() checks the
// request, finds the product, registers an Attempt with a shared owner, listens to the store's
// update stream and then launches the sale; after that, updates, stream errors and a timer compete
// to settle the Attempt. Shared maps tell who holds a product now (checkoutOwners_), which
// launches may still yield a purchase (issuedCheckouts_) and which receipts are already taken
// (receiptOwners_). A bought receipt that cannot be tied to the attempt goes to recovery instead.
// The listener and the issued entry must exist before the launch, so that an early update finds
// both.
const QString kActivationPendingKey = QStringLiteral("store_activation_pending");

// A restore counts as bought here, because it too carries a receipt that must reach a verifier;
// onUpdates tells the two apart later where that matters.
bool updateBought(const PurchaseUpdate& u) {
  return u.status == PurchaseStatus::purchased || u.status == PurchaseStatus::restored;
}

// Reads a transaction date given as milliseconds since the epoch. A missing text and one that is
// not a whole number, such as "2024-01-01", both give nullopt, which the callers take as "date
// unknown" and not as time zero.
std::optional<qint64> transactionMs(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  bool ok = false;
  const qint64 v = text->toLongLong(&ok);
  return ok ? std::optional<qint64>(v) : std::nullopt;
}

bool buyDeveloperError(const QString& code) {
  return code.contains("12") || code.contains("DEVELOPER_ERROR") ||
         code.contains("developer_error");
}

// Some cancellations arrive as errors, so they are recognised from the text. The code is compared
// case-sensitively in both spellings, while the message is lowered first, so "User Cancelled"
// matches through the message.
bool storeErrorCancelLike(const StoreError& e) {
  const QString lower = e.message.toLower();
  return e.code.contains("cancelled") || e.code.contains("canceled") ||
         e.code == "storekit2_purchase_cancelled" || lower.contains("cancelled by the user") ||
         lower.contains("user cancelled");
}

// The demangler allocates its result with malloc, hence the free once the text has been copied
// into the QString. On failure the raw type name is used, and freeing the null pointer does
// nothing.
QString errorTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const QString out = QString::fromUtf8(status == 0 && name ? name : type.name());
  std::free(name);
  return out;
}

}  // namespace

// The sets of deferred and owned receipts are matched by this text, so both sides must build it
// here. A missing purchase id leaves the middle part empty, as in "product||data", rather than
// shifting the parts.
QString storeReceiptKey(const PurchaseUpdate& u) {
  return u.productId + "|" + u.purchaseId.value_or(QString()) + "|" + u.serverVerificationData;
}

// The HTTP status and the code are left out when unknown, so a missing property means "not known"
// and differs from a zero or an empty text.
nlohmann::ordered_json StoreVerificationObservation::props(StoreVerificationStage stage) const {
  nlohmann::ordered_json p{
      {"verification_stage", stage == StoreVerificationStage::checkout ? "checkout" : "recovery"}};
  if (httpStatus) p["verification_http_status"] = *httpStatus;
  p["verification_response"] = response.toStdString();
  if (code) p["verification_code"] = code->toStdString();
  p["verification_transport"] = transport.toStdString();
  return p;
}

// An empty detail is dropped, but a reason is written whenever it is set, even if empty.
// Verification properties are copied in last but two, so one sharing a name with an earlier
// property would replace it.
nlohmann::ordered_json storePurchaseEventProps(const StorePurchaseEvent& e) {
  nlohmann::ordered_json props{{"placement", "checkout"},
                               {"product_id", e.productId.toStdString()},
                               {"vpn_tier", utils::isSharedStoreProductId(e.productId) ? "shared"
                                                                                      : "personal"}};
  if (e.detail && !e.detail->isEmpty()) props["detail"] = e.detail->toStdString();
  if (e.reason) props["reason"] = e.reason->toStdString();
  if (e.verification) {
    // Any stage other than "recovery" is reported as checkout.
    const auto stage = e.stage == "recovery" ? StoreVerificationStage::recovery
                                             : StoreVerificationStage::checkout;
    const auto verification = e.verification->props(stage);
    for (const auto& [key, value] : verification.items()) props[key] = value;
  }
  if (e.ok) props["ok"] = *e.ok;
  if (e.elapsedMs) props["elapsed_ms"] = *e.elapsedMs;
  return props;
}

// Recording is detached: the purchase flow neither waits for the analytics call nor learns how it
// ended.
void recordStorePurchaseEvent(const StorePurchaseEvent& e) {
  async::detach(TrialOfferAnalytics::record(e.name, storePurchaseEventProps(e)));
}

// One buy() call: its callbacks, stopwatch, stream listener and timer.
struct MyPurch::Attempt {
  // Carries the flag beside the text because the text is translated; deliverError turns the flag
  // into a stable key that callers can compare.
  struct Message {
    QString text;
    bool activationPending = false;  // the text is the activation-pending notice
  };

  QString productId;
  OwnerPtr owner;
  Callback onCanceledFn;
  OnError onErrorFn;
  OnResult onResultFn;
  OnRefused onRefusedFn;
  // Start of the stopwatch, set by buy() once the product is found. Before that elapsedMs() has no
  // value and elapsed() reports zero.
  std::optional<QDateTime> foundAt;
  sys::PurchaseSubscriptionPtr subscription;
  // True once the owner stands in checkoutOwners_. Only from then on is there something to
  // release, and only then does settle() limit the attempt to one ending.
  bool registered = false;
  // Set by settle() alone. The timer, the stream and the launch read it to learn that another path
  // has already ended the attempt.
  bool settled = false;
  std::optional<int> timer;

  std::optional<qint64> elapsedMs() const {
    if (!foundAt) return std::nullopt;
    return foundAt->msecsTo(clock().now());
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::milliseconds(elapsedMs().value_or(0));
  }

  // Callers hear only while the attempt's owner is current.
  void canceled() const {
    if (owner->current() && onCanceledFn) onCanceledFn();
  }
  void refused(QString reason, std::optional<QString> detail) const {
    if (owner->current() && onRefusedFn) onRefusedFn(StoreRefusal{reason, detail, elapsed()});
  }
  // callbackFailureKey is set only while onErrorFn runs, so the callback can tell the
  // activation-pending notice from other errors without comparing translated text. It is cleared
  // on both the normal and the throwing way out, or the next error would inherit it.
  void deliverError(const Message& m) const {
    if (!owner->current() || !onErrorFn) return;
    callbackFailureKey =
        m.activationPending ? std::optional<QString>(kActivationPendingKey) : std::nullopt;
    try {
      onErrorFn(m.text);
    } catch (...) {
      callbackFailureKey.reset();
      throw;
    }
    callbackFailureKey.reset();
  }
  void deliverResult(bool ok) const {
    if (owner->current() && onResultFn) onResultFn(ok);
  }

  // After registration the first of these settles the attempt.
  bool settle() {
    // An unregistered attempt holds no product and has no timer, so its early errors go straight
    // through to the caller.
    if (!registered) return true;
    if (settled) return false;
    settled = true;
    if (timer) clock().cancel(*timer);
    timer.reset();
    // The product is released before error() and result() call back, so a callback that starts a
    // new buy() of the same product is not turned away by the attempt that has just ended.
    releaseCheckout(productId, owner);
    return true;
  }
  void error(const Message& m) {
    if (settle()) deliverError(m);
  }
  void error(const QString& text) { error(Message{text, false}); }
  void result(bool ok) {
    if (settle()) deliverResult(ok);
  }
  // Cancelling the listener does not settle the attempt. Paths that end a checkout need both this
  // and error() or result().
  void cancelSubscription() const {
    if (subscription) subscription->cancel();
  }
  // Takes the reason before the detail, while the event holds them the other way round, so keep an
  // eye on the order when adding a call. It records even if the owner is no longer current, unlike
  // the callbacks.
  void record(const std::string& name, std::optional<QString> reason = std::nullopt,
              std::optional<QString> detail = std::nullopt, bool withElapsed = true) const {
    StorePurchaseEvent e{name, productId, std::move(detail), std::move(reason), std::nullopt,
                         withElapsed ? elapsedMs() : std::nullopt};
    if (recordPurchase) recordPurchase(e);
  }
  // The store's error mapped for the user: a message, or silence as a plain end.
  void mapError(std::exception_ptr e) {
    // When the handler says not to show the error, the caller gets result(false) and no text; a
    // shown error without its own message falls back to the general one.
    const auto r = PurchaseErrorHandler::handleError(e);
    if (r.shouldShow)
      error(r.message.value_or(tr(QStringLiteral("failure_to_buy_please_try_again"))));
    else
      result(false);
  }

  // Completion errors are swallowed so that a store that cannot close the transaction does not
  // stop the checkout from settling. The update is taken by value because the coroutine outlives
  // the caller's expression.
  static async::Task<> completeIfPending(PurchaseUpdate u) {
    if (!u.pendingCompletePurchase) co_return;
    try {
      auto done = iap().completePurchase(u);
      co_await std::move(done);
    } catch (...) {
    }
  }

  static async::Task<> onUpdates(std::shared_ptr<Attempt> a, std::vector<PurchaseUpdate> list);
  static async::Task<> onStreamError(std::shared_ptr<Attempt> a, std::exception_ptr e);
  static void onTimeout(const std::shared_ptr<Attempt>& a);
};

QString MyPurch::activationPendingText() { return tr(kActivationPendingKey); }

bool MyPurch::consumedAfterDelivery(const QString& productId) {
  // One-time products stay unconsumed until the server has delivered them,
  // so that a failed verification can still be recovered or restored.
  return !isSubscriptionProduct(productId);
}

// A product without an entry has no issued checkouts; forgetIssuedCheckout() drops lists that
// become empty.
int MyPurch::issuedCheckoutCount(const QString& productId) {
  const auto it = issuedCheckouts_.find(productId);
  return it == issuedCheckouts_.end() ? 0 : int(it->second.size());
}

// The quantity is passed on only for the App Store and only above one. Three units there give
// quantity 3; three units on another store, or a single unit anywhere, leave it unset.
sys::PurchaseParam MyPurch::purchaseParamFor(const QString& accountName,
                                             const sys::StoreProduct& product, int quantity) {
  if (quantity > 1 && product.kind == StoreKind::appStore)
    return {product, accountName, quantity, std::nullopt};
  return {product, accountName, std::nullopt, std::nullopt};
}

// Joins the trimmed message and details and skips blank parts: "Declined" with "No funds" gives
// "Declined: No funds", and "Declined" alone stays as it is. With nothing left it returns nullopt,
// so callers can choose their own fallback.
std::optional<QString> MyPurch::storeRefusalDetail(const std::optional<StoreError>& error) {
  if (!error) return std::nullopt;
  QStringList parts;
  for (const QString& p : {error->message, error->details.value_or(QString())}) {
    if (!p.trimmed().isEmpty()) parts << p.trimmed();
  }
  if (parts.isEmpty()) return std::nullopt;
  return parts.join(": ");
}

// Falls back to the bare code when the store gave no readable text.
QString MyPurch::errorDetail(const StoreError& error) {
  return storeRefusalDetail(error).value_or(error.code);
}

// The two known exception types are caught before std::exception so that their codes are kept. Any
// other standard exception is reported by its type name, not by what(), and anything else as
// "unknown".
QString MyPurch::errorDetail(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const sys::StoreErrorException& e) {
    return errorDetail(e.error());
  } catch (const channels::PlatformException& e) {
    return QString::fromStdString(e.code());
  } catch (const std::exception& e) {
    return errorTypeName(typeid(e));
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

// Reports failures that come before the attempt has a running stopwatch. Without a stopwatch the
// event carries no elapsed time.
void MyPurch::storeFailed(const QString& productId, const QString& reason,
                          std::optional<QString> detail, const QElapsedTimer* opened) {
  debug("[PURCHASE] " + productId + " failed: " + reason);
  StorePurchaseEvent e{"store_purchase_failed", productId, std::move(detail), reason, std::nullopt,
                       opened ? std::optional<qint64>(opened->elapsed()) : std::nullopt};
  if (recordPurchase) recordPurchase(e);
}

void MyPurch::releaseCheckout(const QString& productId, const OwnerPtr& owner) {
  const auto it = checkoutOwners_.find(productId);
  // Only the current holder can release a product. If an older attempt settles after a newer one
  // took the product, the owners differ and nothing happens. This also makes a second release
  // harmless, which onUpdates relies on when it releases early and settle() does so again.
  if (it == checkoutOwners_.end() || it->second != owner) return;
  checkoutOwners_.erase(it);
  // Both containers change together, so a product is in flight exactly while it has an owner here.
  checkoutInFlight_.erase(productId);
}

// Kept apart from releaseCheckout() on purpose of timing: a timed-out checkout gives up the
// product but keeps its issued entry, since the store may still deliver that purchase. Call this
// only when the launch ended without one.
void MyPurch::forgetIssuedCheckout(const QString& productId, const OwnerPtr& owner) {
  const auto it = issuedCheckouts_.find(productId);
  if (it == issuedCheckouts_.end()) return;
  std::erase(it->second, owner);
  if (it->second.empty()) issuedCheckouts_.erase(it);
}

// UUIDs are equal whatever the case of their hex digits, so they are lowered before comparing.
// Other names, such as "17|5|Ab", keep their case and must match exactly.
QString MyPurch::normalizeStoreIdentity(const QString& name) {
  static const QRegularExpression uuid(QStringLiteral(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
  return uuid.match(name).hasMatch() ? name.toLower() : name;
}

// An empty identity counts as none, so it cannot match a checkout.
std::optional<QString> MyPurch::storeIdentity(const PurchaseUpdate& u) {
  if (!u.storeIdentity || u.storeIdentity->isEmpty()) return std::nullopt;
  return normalizeStoreIdentity(*u.storeIdentity);
}

// Finds the issued checkout whose account name the purchase carries. It answers only when exactly
// one matches.
MyPurch::OwnerPtr MyPurch::correlatedCheckout(const PurchaseUpdate& u) {
  const auto identity = storeIdentity(u);
  if (!identity) return nullptr;
  const auto it = issuedCheckouts_.find(u.productId);
  if (it == issuedCheckouts_.end()) return nullptr;
  OwnerPtr found;
  for (const auto& o : it->second) {
    if (normalizeStoreIdentity(o->storeAccountName) != *identity) continue;
    // Two checkouts with the same name make the purchase ambiguous, so neither gets it.
    if (found) return nullptr;
    found = o;
  }
  return found;
}

// Allows the store's clock to lag by up to 900 seconds. For a checkout started at 12:00:00, a
// purchase dated 11:45:00 counts and one dated 11:44:59 does not. An unknown date does not count.
bool MyPurch::madeDuringCheckout(const PurchaseUpdate& u, const CheckoutOwner& owner) {
  const auto date = transactionMs(u.transactionDate);
  if (!date) return false;
  return QDateTime::fromMSecsSinceEpoch(*date) >= owner.startedAt.addSecs(-900);
}

// Lets an App Store upgrade accept a purchase whose identity is not the one sent with this
// checkout. The purchase must be recent, and the identity must not belong to another issued
// checkout.
bool MyPurch::appleUpgradeKeepsOldToken(const PurchaseUpdate& u, const OwnerPtr& owner) {
  const auto identity = storeIdentity(u);
  if (!owner->upgrade || u.kind != StoreKind::appStore || !identity ||
      !madeDuringCheckout(u, *owner))
    return false;
  // The search covers all products, not just the one bought, because the identity may belong to a
  // checkout of a different product.
  for (const auto& [product, owners] : issuedCheckouts_) {
    for (const auto& o : owners) {
      if (o != owner && normalizeStoreIdentity(o->storeAccountName) == *identity) return false;
    }
  }
  return true;
}

// Decides whether this attempt may claim a bought update. The order matters: a receipt already
// owned is out, then an exact identity match decides alone, then an unmatched identity passes only
// as an upgrade. A purchase without identity is accepted only if no other checkout was issued for
// the product.
bool MyPurch::checkoutMayVerify(const PurchaseUpdate& u, const OwnerPtr& owner) {
  if (receiptOwners_.count(storeReceiptKey(u))) return false;
  if (const auto correlated = correlatedCheckout(u)) return correlated == owner;
  if (storeIdentity(u) && !appleUpgradeKeepsOldToken(u, owner)) return false;
  const auto it = issuedCheckouts_.find(u.productId);
  if (it == issuedCheckouts_.end()) return true;
  // Earlier timed-out checkouts are still listed here, so an anonymous purchase after one of them
  // goes to recovery rather than being credited to the newer attempt.
  for (const auto& o : it->second) {
    if (o != owner) return false;
  }
  return true;
}

async::Task<> MyPurch::buy(QString productId, ScopePtr scope, QString clientId,
                           std::optional<StoreOffer> offer, std::optional<bool> recurring,
                           QString invoiceId, IsCurrent isCurrent, Callback onCanceled,
                           OnError onError, OnResult onResult, QString serviceId,
                           std::optional<QString> storeAccountToken, BuyOptions options) {
  // Taken before the first suspension, so the sale is bound to the account that is active now and
  // not to one that signs in while the store is being asked.
  if (!scope) scope = MyAPI::captureAccountRequestScope();
  // Without a token the order itself names the buyer: invoice 17, client 5 and service 9 give
  // "17|5|9". The same text is later compared with the identity on the purchase.
  const QString accountName =
      storeAccountToken ? *storeAccountToken : invoiceId + "|" + clientId + "|" + serviceId;
  // Upgrade options have no effect on a gift or a one-time product. The flag later lets a restore
  // count as this checkout's purchase.
  const bool upgrade = (options.subscriptionUpgrade || options.androidUpgradeFrom) &&
                       !options.giftPurpose && isSubscriptionProduct(productId);
  // The maps compare owners by pointer, so the attempt and the maps must share this one object; an
  // equal copy would be a different checkout.
  auto owner = std::make_shared<CheckoutOwner>(
      CheckoutOwner{scope, isCurrent, accountName, upgrade, clock().now()});
  auto a = std::make_shared<Attempt>();
  a->productId = productId;
  a->owner = owner;
  a->onCanceledFn = std::move(onCanceled);
  a->onErrorFn = std::move(onError);
  a->onResultFn = std::move(onResult);
  a->onRefusedFn = std::move(options.onRefused);

  // A request that is already stale ends without any callback or event.
  if (!owner->current()) co_return;
  auto offerChanged = [&] {
    storeFailed(productId, QStringLiteral("offer_changed"));
    a->error(tr(QStringLiteral("store_offer_changed")));
  };
  // Requests that cannot be sold as asked stop before the catalogue is touched. If recurring is
  // true and the id is a one-time product, the modes differ and the offer counts as changed; with
  // recurring unset that check is skipped.
  if (options.giftPurpose || utils::isGiftStoreProduct(productId) ||
      utils::isGiftSubscriptionStoreProduct(productId) ||
      (recurring && !matchesPurchaseMode(productId, *recurring)) ||
      (options.androidUpgradeFrom && !isSubscriptionProduct(productId))) {
    offerChanged();
    co_return;
  }

  std::optional<sys::StoreProduct> product;
  // An offer the user has seen is checked against a fresh load. A failed load is treated like a
  // changed offer, because the shown terms can then not be confirmed.
  if (offer) {
    bool loaded = true;
    try {
      co_await getPurchases();
    } catch (...) {
      loaded = false;
    }
    if (!loaded) {
      offerChanged();
      co_return;
    }
    // The account may have changed during the load, so nothing is reported to the old one.
    if (!owner->current()) co_return;
    // The id is compared first, so an offer for one product cannot carry the purchase of another.
    // resolveOffer() then compares the terms.
    const auto resolved = offer->id() == productId ? resolveOffer(*offer) : std::nullopt;
    if (!resolved) {
      offerChanged();
      co_return;
    }
    product = resolved->details;
  } else {
    // Without an offer only what is already loaded is searched; no load is started.
    product = productDetailsById(productId);
  }
  if (!product) {
    // An empty catalogue and a single missing product get different texts, and only the former
    // adds the "no_products" detail.
    const bool none = productDetailsList.empty();
    storeFailed(productId, QStringLiteral("product_not_found"),
                none ? std::optional<QString>(QStringLiteral("no_products")) : std::nullopt);
    a->error(tr(none ? QStringLiteral("product_not_found_in_store")
                     : QStringLiteral("can_t_find_product_please_try_again")));
    co_return;
  }
  a->record("purchase_initiated", std::nullopt, std::nullopt, false);
  a->foundAt = clock().now();
  debug("[PURCHASE] buying " + productId);

  // Callbacks and records above may have run other code, so the owner is checked again before the
  // product is claimed.
  if (!owner->current()) co_return;
  if (checkoutOwners_.count(productId)) {
    // Another attempt holds the product: it goes on untouched.
    a->deliverError({activationPendingText(), true});
    co_return;
  }
  // No co_await lies between the check above and this entry, so no other buy() can slip in through
  // a suspension and claim the same product.
  checkoutOwners_[productId] = owner;
  checkoutInFlight_.insert(productId);
  a->registered = true;

  // Keeps the exception past the try block, since it is used three times below: to pick the event,
  // to describe it and to map it for the user.
  std::exception_ptr failure;
  try {
    // Listening starts before the launch so that an update sent during the launch is not missed.
    // The handlers hold the attempt by shared pointer, and each detached coroutine gets its own
    // copy of the list or error.
    a->subscription = iap().listen(
        [a](const std::vector<PurchaseUpdate>& list) { async::detach(Attempt::onUpdates(a, list)); },
        [a](std::exception_ptr e) { async::detach(Attempt::onStreamError(a, e)); });
    auto param = purchaseParamFor(accountName, *product, options.quantity);
    if (const auto& quote = options.sharedStoreQuote)
      param.serverQuote = sys::StoreQuoteTerms{QString::fromStdString(quote->quoteId),
                                               QString::fromStdString(quote->territory),
                                               QString::fromStdString(quote->productId)};
    // A stale owner hears nothing, yet error() is still needed: it settles the attempt and so
    // frees the product for the next buyer.
    if (!owner->current()) {
      a->cancelSubscription();
      a->error({activationPendingText(), true});
      co_return;
    }
    // Entered just before the launch, so a purchase delivered while the launch is still awaited
    // can be correlated with this owner.
    issuedCheckouts_[productId].push_back(owner);
    bool accepted = false;
    if (isSubscriptionProduct(productId)) {
      auto launch = iap().buyNonConsumable(param);
      accepted = co_await std::move(launch);
    } else {
      // For a one-time product consumedAfterDelivery() is true, so the store is passed false here
      // and the item stays unconsumed until delivery.
      auto launch = iap().buyConsumable(param, !consumedAfterDelivery(productId));
      accepted = co_await std::move(launch);
    }
    // The launch was turned down, so no purchase is expected: the issued entry goes, and a later
    // anonymous purchase of this product is not held up by it.
    if (!accepted) {
      a->record("store_purchase_failed", QStringLiteral("launch_refused"));
      a->refused(QStringLiteral("launch_refused"), std::nullopt);
      forgetIssuedCheckout(productId, owner);
      a->error(tr(QStringLiteral("failure_to_buy_please_try_again")));
      a->cancelSubscription();
    } else if (!a->settled) {
      // The stream may settle the attempt while the launch is awaited, in which case no timer is
      // started. The timer holds a weak pointer so that waiting for it does not keep a finished
      // attempt alive.
      std::weak_ptr<Attempt> weak = a;
      a->timer = clock().schedule(storePurchaseTimeout, [weak] {
        if (auto held = weak.lock()) Attempt::onTimeout(held);
      });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A launch that threw is not expected to deliver, so its issued entry is withdrawn whatever the
  // exception was.
  forgetIssuedCheckout(productId, owner);
  try {
    std::rethrow_exception(failure);
  } catch (const channels::PlatformException& e) {
    // Joined as "code: message", or the code alone when there is no message. onRefused is told of
    // this kind of exception only; the others reach the caller through mapError().
    QString detail = QString::fromStdString(e.code());
    const QString message = QString::fromStdString(e.message().value_or(std::string()));
    if (!message.isEmpty()) detail += ": " + message;
    a->record("store_purchase_failed", QStringLiteral("platform_exception"), detail);
    a->refused(QStringLiteral("platform_exception"), detail);
  } catch (...) {
    StorePurchaseEvent e{"store_purchase_failed", productId, errorDetail(failure),
                         QStringLiteral("exception"), std::nullopt, a->elapsedMs()};
    if (recordPurchase) recordPurchase(e);
  }
  a->mapError(failure);
  a->cancelSubscription();
}

void MyPurch::Attempt::onTimeout(const std::shared_ptr<Attempt>& a) {
  // The timer has just fired, so its id is dropped first; settle() would otherwise cancel a timer
  // that no longer exists.
  a->timer.reset();
  if (a->settled) return;
  a->record("store_purchase_failed", QStringLiteral("timeout"));
  // The issued entry is left in place here. A purchase that arrives after the limit can still be
  // matched to this checkout.
  a->cancelSubscription();
  a->error(tr(QStringLiteral("store_purchase_timeout")));
}

async::Task<> MyPurch::Attempt::onStreamError(std::shared_ptr<Attempt> a, std::exception_ptr e) {
  if (a->settled) co_return;
  a->cancelSubscription();
  // Asked again because cancelling the subscription may itself run code that ends the attempt.
  if (a->settled) co_return;
  a->record("store_purchase_failed", QStringLiteral("stream_on_error"), errorDetail(e));
  a->mapError(e);
}

// Walks the updates until one decides the checkout. Own updates that are bought go to recovery if
// they belong elsewhere or need its verification; errors and cancellations end the attempt, and
// pending ones leave it open. The attempt and list are taken by value because the coroutine runs
// on after the listener has returned.
async::Task<> MyPurch::Attempt::onUpdates(std::shared_ptr<Attempt> a,
                                          std::vector<PurchaseUpdate> list) {
  const auto& owner = a->owner;
  for (const auto& u : list) {
    // Checked for each update, since an earlier await or another coroutine may have cancelled the
    // listener; the rest of the list is then dropped.
    if (!a->subscription->active()) co_return;
    if (!u.productId.isEmpty() && u.productId != a->productId) continue;
    // A store failure may name no product, so an empty id is accepted for errors and
    // cancellations. A purchase without a product cannot be assigned and is skipped.
    if (u.productId.isEmpty() && u.status != PurchaseStatus::error &&
        u.status != PurchaseStatus::canceled)
      continue;
    const bool bought = updateBought(u);
    // Captures the owner by value, so the check stays valid in recovery work that outlasts the
    // attempt.
    IsCurrent ownerCurrent = [owner] { return owner->current(); };

    if (owner->current() && bought && !checkoutMayVerify(u, owner)) {
      // Another attempt's purchase, or one already owned: recovery takes it.
      releaseCheckout(a->productId, owner);
      a->cancelSubscription();
      a->error({activationPendingText(), true});
      std::function<async::Task<>()> body = [u]() -> async::Task<> {
        auto processed = recovery().process(u);
        co_await std::move(processed);
      };
      async::detach(runRecovery(owner->scope, body, ownerCurrent));
      co_return;
    }
    // The account changed while the store was open. The receipt is noted as deferred, the product
    // is freed through error(), and a bought update is handed to recovery without awaiting it.
    if (!owner->current()) {
      deferredReceipts_.insert(storeReceiptKey(u));
      a->cancelSubscription();
      a->error({activationPendingText(), true});
      if (bought) async::detach(recovery().process(u));
      co_return;
    }
    // A store may report an upgrade as a restore. One dated no earlier than 900 seconds before the
    // checkout began is treated as this sale; an older or undated one is an ordinary restore.
    const bool upgradeRestore =
        u.status == PurchaseStatus::restored && owner->upgrade && transactionMs(u.transactionDate) &&
        QDateTime::fromMSecsSinceEpoch(*transactionMs(u.transactionDate)) >=
            owner->startedAt.addSecs(-900);
    const bool trial = isSubscriptionProduct(u.productId) &&
                       utils::isStoreTrialProductId(u.productId) && bought;
    // Trials and ordinary restores are verified through recovery, and the checkout waits for the
    // answer. The timeout keeps running meanwhile; if it settles first, the outcome below is
    // silently ignored.
    if (trial || (u.status == PurchaseStatus::restored && !upgradeRestore)) {
      // Frees the product while verification is awaited. The attempt is not settled by this, so
      // the caller still gets its answer afterwards.
      releaseCheckout(u.productId, owner);
      // Shared because the body is stored in a std::function that may be copied. It stays false if
      // recovery does not run the body at all.
      auto verified = std::make_shared<bool>(false);
      std::function<async::Task<>()> body = [u, verified]() -> async::Task<> {
        auto processed = recovery().process(u);
        *verified = co_await std::move(processed);
      };
      auto run = runRecovery(owner->scope, body, ownerCurrent);
      co_await std::move(run);
      a->cancelSubscription();
      // A verified trial is a success and an unverified one an error. For an ordinary restore,
      // even a verified receipt ends with false, as it is not reported as a new sale.
      if (trial) {
        if (*verified)
          a->result(true);
        else
          a->error(tr(QStringLiteral("server_verification_failed")));
      } else if (*verified) {
        a->result(false);
      } else {
        a->error({activationPendingText(), true});
      }
      co_return;
    }
    if (u.status == PurchaseStatus::error) {
      // An error update without details is handled like one with empty fields, so the code below
      // needs no null checks.
      const StoreError err = u.error.value_or(StoreError{});
      if (storeErrorCancelLike(err)) {
        a->record("store_purchase_failed", QStringLiteral("error_canceled"),
                  storeRefusalDetail(err).value_or(err.code));
        a->cancelSubscription();
        // The caller hears of the cancellation at once, but result(false) waits until the store's
        // transaction is completed. The product stays held for that time.
        a->canceled();
        auto completing = completeIfPending(u);
        co_await std::move(completing);
        forgetIssuedCheckout(a->productId, owner);
        a->result(false);
        co_return;
      }
      QString message = tr(QStringLiteral("failure_to_buy_please_try_again"));
      // The message is chosen in steps: a configuration code gives "not found in store", then the
      // handler's text applies, and the store's own message is the last choice.
      if (buyDeveloperError(err.code)) {
        message = tr(QStringLiteral("product_not_found_in_store"));
      } else {
        const auto mapped =
            PurchaseErrorHandler::handleError(std::make_exception_ptr(sys::StoreErrorException(err)));
        message = mapped.shouldShow && mapped.message ? *mapped.message : err.message;
      }
      const auto detail = storeRefusalDetail(err);
      a->record("store_purchase_failed", QStringLiteral("stream_error"), detail);
      a->refused(QStringLiteral("stream_error"), detail);
      // Adds the store's wording unless the message already has it. "Try again" with "Billing:
      // down" becomes "Try again (Billing: down)", while a message that is the store's own text is
      // not doubled.
      if (detail && !message.contains(*detail)) message += " (" + *detail + ")";
      a->cancelSubscription();
      auto completing = completeIfPending(u);
      // Completion is awaited before error() settles, so a retry cannot start on the same product
      // while the failed transaction is still being closed.
      co_await std::move(completing);
      forgetIssuedCheckout(a->productId, owner);
      a->error(message);
      co_return;
    }
    // A cancellation reported as a status calls both onCanceled and onRefused, whereas one
    // recognised from an error calls only onCanceled. Both end with result(false).
    if (u.status == PurchaseStatus::canceled) {
      a->record("store_purchase_failed", QStringLiteral("canceled"));
      a->cancelSubscription();
      a->canceled();
      a->refused(QStringLiteral("canceled"), std::nullopt);
      auto completing = completeIfPending(u);
      co_await std::move(completing);
      forgetIssuedCheckout(a->productId, owner);
      a->result(false);
      co_return;
    }
    // The store has not decided yet. The listener and the product are kept, so a later update can
    // finish the sale, unless the timeout ends it first.
    if (u.status == PurchaseStatus::pending) {
      debug("[PURCHASE] " + u.productId + " is waiting for the store");
      continue;
    }
    // Bought, or an upgrade's restore. There is no receipt check with the
    // server here: the purchase stays uncompleted so recovery can take it up.
    a->record("store_purchase_completed", std::nullopt, std::nullopt, false);
    a->error(tr(QStringLiteral("server_verification_failed")));
    a->cancelSubscription();
    co_return;
  }
}

// --- gifts: none are sold here, unless a test put a store in place

namespace {

// A missing scope is not current, while a missing isCurrent check is no objection.
bool giftBuyCurrent(const ScopePtr& scope, const MyPurch::IsCurrent& isCurrent) {
  return scope && scope->isCurrent() && (!isCurrent || isCurrent());
}

}  // namespace

// If giftStore is set it takes over the whole purchase, callbacks included, and nothing is
// reported from here. Otherwise the caller is told that the offer changed, whether or not its
// scope is still current.
void MyPurch::buyGiftApple(ScopePtr scope, QString clientId, QString invoiceId,
                           IsCurrent isCurrent, StoreOffer offer, Callback onCanceled,
                           OnError onError, OnResult onCompleted, QString storeAccountToken) {
  if (giftStore) {
    // Only the invoice and the token are known for a one-time gift; the other fields of the intent
    // keep their defaults.
    GiftIntent intent;
    intent.invoiceId = std::move(invoiceId);
    intent.storeAccountToken = std::move(storeAccountToken);
    giftStore({GiftBuy::Kind::appleOnce, std::move(scope), std::move(clientId), std::move(intent),
               std::move(isCurrent), std::move(offer), std::move(onCanceled), std::move(onError),
               std::move(onCompleted), QString()});
    return;
  }
  if (onError) onError(tr(QStringLiteral("store_offer_changed")));
}

// Works like buyGiftApple(), but the caller supplies the complete intent, which is passed on
// unchanged.
void MyPurch::buyGiftSubscriptionApple(ScopePtr scope, QString clientId, GiftIntent intent,
                                       IsCurrent isCurrent, StoreOffer offer,
                                       Callback onCanceled, OnError onError,
                                       OnResult onCompleted) {
  if (giftStore) {
    giftStore({GiftBuy::Kind::appleSubscription, std::move(scope), std::move(clientId),
               std::move(intent), std::move(isCurrent), std::move(offer), std::move(onCanceled),
               std::move(onError), std::move(onCompleted), QString()});
    return;
  }
  if (onError) onError(tr(QStringLiteral("store_offer_changed")));
}

// Also passes the quote on to giftStore, a place the other gift buys fill with an empty text.
void MyPurch::buyGiftGoogle(ScopePtr scope, QString clientId, QString invoiceId,
                            IsCurrent isCurrent, StoreOffer offer, Callback onCanceled,
                            OnError onError, OnResult onCompleted, QString quote,
                            QString storeAccountToken) {
  if (giftStore) {
    GiftIntent intent;
    intent.invoiceId = std::move(invoiceId);
    intent.storeAccountToken = std::move(storeAccountToken);
    giftStore({GiftBuy::Kind::googleOnce, std::move(scope), std::move(clientId), std::move(intent),
               std::move(isCurrent), std::move(offer), std::move(onCanceled), std::move(onError),
               std::move(onCompleted), std::move(quote)});
    return;
  }
  // Unlike the Apple variants, the refusal is told only while the request is still current, so a
  // screen of an earlier account gets no error.
  if (giftBuyCurrent(scope, isCurrent) && onError) onError(tr(QStringLiteral("store_offer_changed")));
}

void MyPurch::buyGiftSubscriptionGoogle(ScopePtr scope, QString clientId, GiftIntent intent,
                                        IsCurrent isCurrent, StoreOffer offer,
                                        Callback onCanceled, OnError onError,
                                        OnResult onCompleted) {
  if (giftStore) {
    giftStore({GiftBuy::Kind::googleSubscription, std::move(scope), std::move(clientId),
               std::move(intent), std::move(isCurrent), std::move(offer), std::move(onCanceled),
               std::move(onError), std::move(onCompleted), QString()});
    return;
  }
  // With a null scope this stays silent, because giftBuyCurrent() then answers false.
  if (giftBuyCurrent(scope, isCurrent) && onError) onError(tr(QStringLiteral("store_offer_changed")));
}

}  // namespace tolvan::services
