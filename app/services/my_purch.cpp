/*
 * Looks up store offers, starts purchases through a replaceable backend, and classifies product
 * ids by their text. Lookups and purchases go through the one backend held by the shared instance,
 * so a backend has to be set before either can succeed. The id helpers use no backend and work
 * purely on prefixes and patterns.
 */
#include "app/services/my_purch.h"

#include <QRegularExpression>

namespace tolvan::services {

namespace {
// No store on this platform: nothing is loaded, nothing can be bought.
class NoStore final : public StoreBackend {
 public:
  std::vector<StoreOffer> offers() const override { return {}; }
  async::Task<bool> buy(StorePurchase) override { co_return false; }
};
}  // namespace

MyPurch& MyPurch::instance() {
  static MyPurch purch;
  return purch;
}

// Passing null is allowed: offerById then finds nothing and buy resolves to false.
void MyPurch::setStore(std::shared_ptr<StoreBackend> store) {
  store_ = std::move(store);
}

std::optional<StoreOffer> MyPurch::offerById(const QString& productId) const {
  if (!store_) return std::nullopt;
  // The backend is asked anew on each lookup, and the first offer wins if ids repeat.
  for (const auto& o : store_->offers())
    if (o.product.id == productId) return o;
  return std::nullopt;
}

bool MyPurch::isSubscriptionProduct(const QString& id) {
  return id.startsWith(QLatin1String("app.tolvanvpn.subscription.")) ||
         id.startsWith(QLatin1String("app.tolvanvpn.shared.sub."));
}

// An id outside both prefix families matches neither mode.
bool MyPurch::matchesPurchaseMode(const QString& id, bool subscribe) {
  if (id.isEmpty()) return false;
  if (subscribe) return isSubscriptionProduct(id);
  return id.startsWith(QLatin1String("app.tolvanvpn.purchase.")) ||
         id.startsWith(QLatin1String("app.tolvanvpn.shared.purchase.")) ||
         id.startsWith(QLatin1String("app.tolvanvpn.shared.p."));
}

QString MyPurch::appUserName(const QString& token, const QString& invoiceId,
                             const QString& clientId, const QString& serviceId) {
  // A token is used alone; otherwise empty parts keep their separators, so invoice 7, client 3 and
  // no service give "7|3|".
  if (!token.isEmpty()) return token;
  return QStringList{invoiceId, clientId, serviceId}.join(QLatin1Char('|'));
}

async::Task<bool> MyPurch::buy(StorePurchase purchase) {
  // This local reference keeps the backend alive while the coroutine is suspended, even if
  // setStore replaces it meanwhile.
  const std::shared_ptr<StoreBackend> store =
      store_ ? store_ : std::static_pointer_cast<StoreBackend>(std::make_shared<NoStore>());
  auto buying = store->buy(std::move(purchase));
  co_return co_await std::move(buying);
}

// Rewrites shared, trial and quantity forms to a plain id, then reads the months from it; 0 means
// no duration was recognised.
int storeProductDurationMonths(const QString& productId) {
  QString id = productId;
  const auto once = [&id](const QString& from, const QString& to) {
    const int at = id.indexOf(from);
    if (at >= 0) id.replace(at, from.size(), to);
  };
  const auto onceRx = [&id](const char* pattern, const QString& to) {
    const QRegularExpression rx(QString::fromLatin1(pattern));
    const auto m = rx.match(id);
    if (m.hasMatch()) id.replace(m.capturedStart(), m.capturedLength(), to);
  };
  once(QStringLiteral(".shared.sub.trial."), QStringLiteral(".subscription."));
  // Must run before the general ".shared.sub." rule: "app.tolvanvpn.shared.sub.q5.12m" becomes
  // "app.tolvanvpn.subscription.12m" and yields 12, whereas the general rule first would leave
  // ".subscription.q5.12m", which yields 0.
  onceRx(R"(\.shared\.sub\.q\d+\.)", QStringLiteral(".subscription."));
  once(QStringLiteral(".shared.sub."), QStringLiteral(".subscription."));
  onceRx(R"(\.shared\.p\.q\d+\.)", QStringLiteral(".purchase."));
  once(QStringLiteral(".shared.purchase."), QStringLiteral(".purchase."));
  once(QStringLiteral(".subscription.trial."), QStringLiteral(".subscription."));
  onceRx(R"(\.subscription\.qty\d+\.)", QStringLiteral(".subscription."));
  onceRx(R"(\.purchase\.qty\d+\.)", QStringLiteral(".purchase."));
  static const QRegularExpression months(QStringLiteral(R"((\d+)months?)"));
  if (const auto m = months.match(id); m.hasMatch()) return m.captured(1).toInt();
  if (id.endsWith(QLatin1String(".subscription.12m"))) return 12;
  // Reached only when no number precedes "month", so a bare "subscription.month" counts as one.
  if (id.contains(QLatin1String("subscription.month")) ||
      id.contains(QLatin1String("purchase.month")))
    return 1;
  return 0;
}

}  // namespace tolvan::services
