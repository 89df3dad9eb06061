/*
 * Runs a promo code through the server and the store catalogue and reports offer and pending state
 * to the owner through the callbacks in Props. apply() starts applying(), which ends in an offer,
 * an error or a list of fitting plans; findPlan() starts searching(), which loads only the plans.
 * Both set busy_ while they wait and end in settle(). Each remembers the account revision at its
 * start, and results are used only while live() still accepts it.
 */
#include "app/widgets/store/store_promo_field_state.h"

#include <QPointer>

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"

namespace tolvan::app {

using services::MyAPI;
using services::MyPurch;

namespace {

// A missing key or null gives empty text, a string comes without quotes and other values as their
// JSON text, so the number 3 and the string "3" both give "3".
QString jsonText(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

}  // namespace

StorePromoFieldState::StorePromoFieldState(Props props, Ports ports, QObject* parent)
    : QObject(parent), props_(std::move(props)), ports_(std::move(ports)) {
  // Copied so that the default ports capture the id by value and do not depend on this object.
  const QString pricingId = props_.pricingId;
  if (!ports_.storePromo)
    ports_.storePromo = [pricingId](QString code, QString productId) {
      return MyAPI::storePromo(code, "production", "google", pricingId, productId);
    };
  if (!ports_.promoPlans)
    ports_.promoPlans = [pricingId](QString code) {
      return MyAPI::promoPlans(code, "google", pricingId);
    };
  if (!ports_.reloadCatalogue) ports_.reloadCatalogue = [] { return MyPurch::getPurchases(); };
  if (!ports_.promoOffer)
    ports_.promoOffer = [](QString id, QString basePlan, QString offer) {
      return MyPurch::promoOffer(id, basePlan, offer);
    };
  if (!ports_.accountRevision)
    ports_.accountRevision = [] { return MyAPI::accountRevision().value(); };
  text_ = props_.initialCode.value_or(QString());
}

// Coroutines hold their own reference to this flag, so they can read it after the object is gone.
StorePromoFieldState::~StorePromoFieldState() { *shown_ = false; }

// Nothing sets the flag back to true, so a closed field drops the results of later requests too.
void StorePromoFieldState::close() { *shown_ = false; }

// A request begun at revision 4 is refused once the revision is 5. This reads members, so callers
// test their own copy of the flag and the QPointer first.
bool StorePromoFieldState::live(int revision) const {
  return *shown_ && ports_.accountRevision() == revision;
}

bool StorePromoFieldState::applyEnabled() const {
  return !busy_ && !props_.refusalNote && !code().isEmpty();
}

QString StorePromoFieldState::applyText() const {
  return app::tr(busy_ ? "promo_checking" : "promo_apply");
}

QString StorePromoFieldState::periodName(const QString& p) {
  if (p == "P1M") return app::tr("store_period_month");
  if (p == "P3M") return app::tr("store_period_3months");
  if (p == "P6M") return app::tr("store_period_6months");
  if (p == "P1Y" || p == "P12M") return app::tr("store_period_year");
  return {};
}

QString StorePromoFieldState::appliedText() const {
  if (!offer_) return {};
  return app::tr("promo_store_price", QVariantMap{{"first", offer_->price},
                                  {"next", offer_->nextPrice.value_or(QString())},
                                  {"period", periodName(offer_->period)}});
}

QVariantList StorePromoFieldState::plans() const {
  QVariantList out;
  int i = 0;
  for (const auto& plan : plans_) {
    // Any mode other than "subscription", a missing one included, is labelled as a one-time
    // purchase.
    const QString mode = jsonText(plan, "mode") == "subscription" ? app::tr("auto_renewal")
                                                                  : app::tr("one_time_purchase");
    const QString months = jsonText(plan, "months");
    // A count that is no number takes the plural text of 0.
    out << QVariantMap{{"index", i++},
                       {"label", app::trPlural(QStringLiteral("promo_select_plan"),
                                               months.toLongLong(),
                                               {{"months", months}, {"mode", mode}})}};
  }
  return out;
}

// The refusal note that blocks apply() is what makes the plan search available here.
bool StorePromoFieldState::findPlanShown() const {
  return props_.refusalNote && !props_.pricingId.isEmpty() && !code().isEmpty();
}

// Gives the owner the opening state: no offer yet, and pending if an initial code is waiting to be
// applied.
void StorePromoFieldState::start() {
  if (!*shown_) return;
  if (props_.onOfferChanged) props_.onOfferChanged(std::nullopt);
  if (props_.onPendingChanged) props_.onPendingChanged(!code().isEmpty());
}

void StorePromoFieldState::edit(const QString& text) {
  // The text stays as typed, up to 64 UTF-16 units; only code() normalises it, so " abc " stays in
  // the field while "ABC" is reported and sent.
  text_ = text.left(64);
  if (props_.onCodeChanged) props_.onCodeChanged(code());
  if (props_.onOfferChanged) props_.onOfferChanged(std::nullopt);
  if (props_.onPendingChanged) props_.onPendingChanged(!code().isEmpty());
  offer_.reset();
  plans_.clear();
  error_.reset();
  Q_EMIT changed();
}

void StorePromoFieldState::remove() {
  text_.clear();
  if (props_.onCodeChanged) props_.onCodeChanged(QString());
  if (props_.onOfferChanged) props_.onOfferChanged(std::nullopt);
  if (props_.onPendingChanged) props_.onPendingChanged(false);
  offer_.reset();
  plans_.clear();
  error_.reset();
  Q_EMIT changed();
}

void StorePromoFieldState::setInitialCode(const std::optional<QString>& code) {
  const auto previous = props_.initialCode;
  props_.initialCode = code;
  // Repeating the same initial code leaves the field alone. If the owner sent "SALE" and the user
  // typed "SALE2", a second "SALE" does not overwrite it.
  if (code && code != previous && *code != this->code()) {
    text_ = *code;
    Q_EMIT changed();
  }
}

// Common end of both requests, also when the result was an error or was dropped: without it the
// field would stay busy and the owner would keep waiting.
void StorePromoFieldState::settle() {
  busy_ = false;
  if (props_.onPendingChanged) props_.onPendingChanged(false);
  Q_EMIT changed();
}

void StorePromoFieldState::apply() {
  if (busy_ || props_.refusalNote || code().isEmpty()) return;
  async::detach(applying());
}

void StorePromoFieldState::findPlan() {
  // Unlike apply(), a refusal note does not stop this.
  if (busy_ || code().isEmpty()) return;
  async::detach(searching());
}

void StorePromoFieldState::pickPlan(int index) {
  // The index comes from QML and may belong to a list that has since been cleared, hence the range
  // test.
  if (busy_ || index < 0 || index >= int(plans_.size())) return;
  if (props_.onPlanPicked) props_.onPlanPicked(plans_[std::size_t(index)]);
}

// Takes the caller's revision, so an account change since the whole request began counts, not just
// one during this load. It neither touches busy_ nor emits; the caller's settle() does both.
async::Task<> StorePromoFieldState::loadPlans(int revision) {
  auto shown = shown_;
  QPointer<StorePromoFieldState> self(this);
  auto asking = ports_.promoPlans(code());
  const auto answer = co_await std::move(asking);
  if (!*shown || !self || !live(revision)) co_return;
  // An answer without data empties the list.
  plans_ = answer.data.value_or(std::vector<Json>{});
  if (answer.message) error_ = answer.message;
}

async::Task<> StorePromoFieldState::searching() {
  auto shown = shown_;
  QPointer<StorePromoFieldState> self(this);
  const int revision = ports_.accountRevision();
  busy_ = true;
  Q_EMIT changed();
  auto loading = loadPlans(revision);
  co_await std::move(loading);
  // The revision is left out on purpose of this test: after an account change the plans are
  // dropped, but busy_ must still be cleared.
  if (*shown && self) settle();
}

async::Task<> StorePromoFieldState::applying() {
  auto shown = shown_;
  QPointer<StorePromoFieldState> self(this);
  const int revision = ports_.accountRevision();
  busy_ = true;
  plans_.clear();
  if (props_.onOfferChanged) props_.onOfferChanged(std::nullopt);
  if (props_.onPendingChanged) props_.onPendingChanged(true);
  Q_EMIT changed();
  // Fixed before the wait, so the request carries the code as it was at the start.
  const QString promo = code();
  std::optional<services::DataOrFailure<Json>> answer;
  try {
    auto asking = ports_.storePromo(promo, props_.productId);
    answer = co_await std::move(asking);
  } catch (...) {
    // answer stays empty after an exception, so the block below is skipped and settle() follows.
    if (*shown && self) error_ = app::tr("promo_unavailable");
  }
  // Used as a block to break out of, not as a loop: each path through it ends in a break and
  // reaches settle().
  while (answer && *shown && self && live(revision)) {
    if (answer->isSuccess()) {
      const Json data = answer->data.value_or(Json::object());
      // The server may name another product for the code; without a text product_id the field's
      // own product is used.
      const QString productId =
          data.contains("product_id") && data["product_id"].is_string()
              ? QString::fromStdString(data["product_id"].get<std::string>())
              : props_.productId;
      // A failed reload is only noted here, since the object may be gone by now; the error is set
      // after the liveness test.
      bool reloaded = true;
      try {
        auto reloading = ports_.reloadCatalogue();
        co_await std::move(reloading);
      } catch (...) {
        reloaded = false;
      }
      if (!*shown || !self || !live(revision)) break;
      const bool texts = data.contains("base_plan_id") && data["base_plan_id"].is_string() &&
                         data.contains("offer_id") && data["offer_id"].is_string();
      if (!texts || !reloaded) {
        error_ = app::tr("promo_unavailable");
        break;
      }
      // Looked up only after the reload, so that the refreshed catalogue is searched. No result
      // means the store does not have the offer the server named.
      const auto offer = ports_.promoOffer(
          productId, QString::fromStdString(data["base_plan_id"].get<std::string>()),
          QString::fromStdString(data["offer_id"].get<std::string>()));
      if (offer) {
        offer_ = offer;
        error_.reset();
        if (props_.onOfferChanged) props_.onOfferChanged(offer_);
        if (props_.onPendingChanged) props_.onPendingChanged(false);
      } else {
        error_ = app::tr("store_offer_changed");
      }
      break;
    }
    error_ = answer->message;
    // These refusals mean the code may fit another plan, so the plans are loaded. A message from
    // that answer replaces the refusal's; otherwise the refusal's stays.
    if (kPlanSearchCodes.contains(answer->code.value_or(QString()))) {
      auto loading = loadPlans(revision);
      co_await std::move(loading);
    }
    break;
  }
  if (*shown && self) settle();
}

}  // namespace tolvan::app
