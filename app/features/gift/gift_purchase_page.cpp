/*
 * Takes one gift from a filled form, or from an earlier unpaid gift, to a settled payment. start()
 * stores the inputs, fills in missing ports and picks the first term and method; the setters then
 * change fields and emit changed(). pay() checks the form, creates the gift and lets openPayment()
 * show its payment address while a timer polls. The result of the payment is read in checkOnce(),
 * whichever trigger asked for it. Coroutines hold a QPointer to the page and test it after a wait,
 * because the page can be destroyed meanwhile.
 */
#include "app/features/gift/gift_purchase_page.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/api_deployment.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;

namespace {

// The gateway's methods in the checkout's own order, with their label keys.
const GiftMethodEntries& gatewayMethods() {
  // fillMethods() walks this list, so its order is the default order, and a catalogue id missing
  // here is skipped for want of a label.
  static const GiftMethodEntries list{
      {"stripe_applepay", "checkout_method_apple_pay"},
      {"stripe_card", "checkout_method_card"},
      {"cryptomus", "checkout_method_crypto"},
      {"paypal", "checkout_method_paypal"},
      {"payssion_bankcard_ru", "checkout_method_card_ru"},
      {"payssion_yoomoney_ru", "checkout_method_yoomoney"},
      {"payssion_sbp_ru", "checkout_method_sbp"},
      {"payssion_sberpay_ru", "checkout_method_sberpay"},
      {"payssion_tbank_ru", "checkout_method_tbank"},
      {"payssion_mirpay_ru", "checkout_method_mirpay"},
  };
  return list;
}

bool contains(const std::vector<QString>& list, const QString& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// One "@" with text on both sides, no blank, and a dot inside the part after it.
bool giftEmailValid(const QString& email) {
  const qsizetype at = email.indexOf(u'@');
  if (at <= 0 || email.indexOf(u'@', at + 1) >= 0) return false;
  for (const QChar c : email)
    if (c.isSpace()) return false;
  const QString domain = email.mid(at + 1);
  for (qsizetype i = 1; i + 1 < domain.size(); ++i)
    if (domain[i] == u'.') return true;
  return false;
}

namespace {

// The account area's gift list (paid) and the account area (left) on every web host.
QStringList sitePrefixes(const char* path) {
  QStringList out;
  const auto& d = services::ApiDeployment::current();
  for (const QString& host : {d.siteHost, d.coreWebDomain}) {
    // An unset host would yield a prefix with no host in it. Each host that is set adds two
    // entries, so two hosts give four.
    if (host.isEmpty()) continue;
    out << QStringLiteral("https://") + host + QLatin1String(path)
        << QStringLiteral("https://www.") + host + QLatin1String(path);
  }
  return out;
}

}  // namespace

// The format hook gets the amount with six decimals, 4.99 as "4.990000". Without a hook the amount
// is rounded to cents first, and the decimals go only if the rounded value is whole: 4.999 gives
// "5 USD", 4.5 gives "4.50 USD".
QString giftMoney(const QString& currency, double amount) {
  const QString number = QString::number(amount, 'f', 6);
  QString text;
  if (GiftPageHooks::formatCatalogPrice) {
    text = GiftPageHooks::formatCatalogPrice(number);
  } else {
    const double cents = std::round(amount * 100) / 100;
    text = cents == std::floor(cents) ? QString::number(cents, 'f', 0) : QString::number(cents, 'f', 2);
  }
  return text + u' ' + currency;
}

// The store route set here does not make native() true, because the offers stay empty; a gateway
// gift is therefore still resumed on the gateway.
GiftPurchasePageState::Inputs GiftPurchasePageState::resumeInputs(Gift gift) {
  Inputs in;
  in.gift = std::move(gift);
  in.source = QStringLiteral("resume");
  in.catalog.enabled = true;
  in.checkout = {CheckoutRoute::store, false, CheckoutReason::store};
  return in;
}

GiftPurchasePageState::GiftPurchasePageState(QObject* parent) : QObject(parent) {}

// stopPoll() tests the clock port, so a page that was never started can be destroyed as well.
GiftPurchasePageState::~GiftPurchasePageState() { stopPoll(); }

void GiftPurchasePageState::start(Inputs inputs, Ports ports) {
  in_ = std::move(inputs);
  ports_ = std::move(ports);
  // poll(), tick() and openPayment() use the clock and openPayment ports untested, so these
  // defaults must be in place before they run. pickDate, pickTime and openReady have no default
  // and are tested where they are called.
  if (!ports_.clock) ports_.clock = CheckoutClock::system();
  if (ports_.languageCode.isEmpty()) ports_.languageCode = AppLocale::code();
  if (!ports_.openPayment)
    ports_.openPayment = [](QString url) {
      return CheckoutWindow::openPayment(std::move(url), QStringLiteral("gift"),
                                         QStringLiteral("TolvanVPN"),
                                         sitePrefixes("/account-page/gifts/"),
                                         sitePrefixes("/account-page"), false);
    };
  // sameAccount() compares against this number: after a change of account pay() refuses and
  // checkOnce() drops its answer.
  accountRevision_ = MyAPI::accountRevision().value();
  const auto terms = availableTerms();
  const auto three = std::find_if(terms.begin(), terms.end(),
                                  [](const GiftTerm& t) { return t.termMonths == 3; });
  // Three months is preselected when it is sold, otherwise the first term, and 1 when there are no
  // terms. With terms 1, 6 and 12 the page opens on 1.
  term_ = three != terms.end() ? 3 : terms.empty() ? 1 : static_cast<int>(terms.front().termMonths);
  AppActionEvents::send("gift_page_opened",
                        {{"source", in_.source.toStdString()},
                         {"checkout", in_.checkout.analyticsValue().toStdString()},
                         {"reason", checkoutReasonText(in_.checkout.reason).toStdString()}});
  if (in_.gift) {
    const Gift& g = *in_.gift;
    term_ = static_cast<int>(g.termMonths);
    lang_ = g.lang;
    design_ = g.design;
    recipientName_ = g.recipientName;
    message_ = g.message;
    senderName_ = g.senderName;
    // The id alone lets checkOnce() ask for the status, and a filled created_ makes pay() return
    // at once. The empty address keeps openPayment() idle until resume() has fetched a real one.
    created_ = GiftCreated{g.id, QString()};
    stage_ = Stage::waiting;
    busy_ = true;
    QPointer<GiftPurchasePageState> self(this);
    // The zero delay lets start() finish first, so the methods are filled and changed() is emitted
    // before resume() runs from the event loop.
    QTimer::singleShot(0, this, [self] {
      if (self) async::detach(self->resume());
    });
  }
  if (!lang_) lang_ = ports_.languageCode;
  fillMethods();
  Q_EMIT changed();
}

// Store payment needs a route other than the gateway and at least one one-time offer; subscription
// offers alone do not switch it on.
bool GiftPurchasePageState::native() const {
  return !resumedOnGateway() && in_.checkout.route != CheckoutRoute::gateway &&
         !in_.appleOffers.empty();
}

bool GiftPurchasePageState::subscriptionOnRoute() const {
  if (!in_.catalog.subscription.enabled || in_.gift) return false;
  if (native()) return !in_.appleSubscriptionOffers.empty();
  // This reads allMethods_ because methods_ may already be narrowed to one kind of billing. On the
  // gateway the answer stays false until fillMethods() has run.
  for (const auto& m : allMethods_)
    if (contains(in_.catalog.subscription.methods, m.id)) return true;
  return false;
}

// billing_ holds only the buyer's wish. This tells what will be bought, so form() and the
// analytics in pay() go by it.
bool GiftPurchasePageState::bySubscription() const {
  const bool taken = native() && in_.storeSubscriptionTaken;
  return billing_ == GiftBilling::subscription && subscriptionOnRoute() && !taken;
}

// On the store route the catalogue supplies only the terms and their order. Price and currency
// come from the offer, and a term without an offer is dropped. A 3-month offer at 12 gives 4 per
// month.
std::vector<GiftTerm> GiftPurchasePageState::availableTerms() const {
  if (!native()) return in_.catalog.terms;
  const bool sub = billing_ == GiftBilling::subscription && subscriptionOnRoute();
  const GiftStoreOffers& offers = sub ? in_.appleSubscriptionOffers : in_.appleOffers;
  std::vector<GiftTerm> out;
  for (const GiftTerm& t : in_.catalog.terms) {
    const auto it = offers.find(t.termMonths);
    if (it == offers.end()) continue;
    const double price = it->second.details.rawPrice;
    out.push_back({t.termMonths, price, it->second.details.currencyCode,
                   price / static_cast<double>(t.termMonths)});
  }
  return out;
}

std::optional<GiftTerm> GiftPurchasePageState::selected() const {
  for (const GiftTerm& t : availableTerms())
    if (t.termMonths == term_) return t;
  return std::nullopt;
}

QString GiftPurchasePageState::termPrice(const GiftTerm& term) const {
  if (native()) {
    const bool sub = billing_ == GiftBilling::subscription && subscriptionOnRoute();
    const GiftStoreOffers& selling = sub ? in_.appleSubscriptionOffers : in_.appleOffers;
    if (const auto it = selling.find(term.termMonths); it != selling.end()) return it->second.price;
  }
  return giftMoney(term.currency, term.price);
}

// Ties all count, and a single term gets no mark since there is nothing to compare. With 5, 4 and
// 4 per month for 1, 3 and 12 months, the result is 3 and 12.
std::vector<std::int64_t> GiftPurchasePageState::bestValueTerms() const {
  const auto terms = availableTerms();
  std::vector<std::int64_t> out;
  if (terms.size() < 2) return out;
  double lowest = terms.front().perMonth;
  for (const auto& t : terms) lowest = std::min(lowest, t.perMonth);
  for (const auto& t : terms)
    if (t.perMonth == lowest) out.push_back(t.termMonths);
  return out;
}

// The store route has one fixed entry. The gateway list is built once, without "stripe_applepay"
// even if the catalogue names it, and allMethods_ keeps it whole so that applyBillingMethods() can
// narrow methods_ and restore it later.
void GiftPurchasePageState::fillMethods() {
  if (native()) {
    method_ = QStringLiteral("apple_iap");
    methods_ = {{QStringLiteral("apple_iap"), QStringLiteral("apple_pay")}};
    return;
  }
  if (!methods_.empty()) return;
  GiftMethodEntries offered;
  for (const auto& m : gatewayMethods())
    if (contains(in_.catalog.methods, m.id) && m.id != QLatin1String("stripe_applepay"))
      offered.push_back(m);
  if (GiftPageHooks::orderMethods)
    offered = GiftPageHooks::orderMethods(offered, in_.checkoutCountry, ports_.languageCode);
  methods_ = offered;
  allMethods_ = offered;
  if (!offered.empty()) method_ = offered.front().id;
}

void GiftPurchasePageState::applyBillingMethods() {
  if (native()) return;
  if (bySubscription()) {
    methods_.clear();
    for (const auto& m : allMethods_)
      if (contains(in_.catalog.subscription.methods, m.id)) methods_.push_back(m);
  } else {
    methods_ = allMethods_;
  }
  const bool kept = std::any_of(methods_.begin(), methods_.end(),
                                [this](const GiftMethodEntry& m) { return m.id == method_; });
  // A choice that survives the switch is kept. If "cryptomus" was chosen and subscriptions take
  // only "stripe_card", the choice moves to "stripe_card" and stays there after switching back.
  if (!methods_.empty() && !kept) method_ = methods_.front().id;
}

// Needed because one-time and subscription offers in the store can cover different terms. With 12
// selected and only 1 and 3 on sale, the term becomes 3; with nothing on sale it is left alone.
void GiftPurchasePageState::fitTerm() {
  const auto terms = availableTerms();
  if (terms.empty()) return;
  for (const auto& t : terms)
    if (t.termMonths == term_) return;
  const bool three =
      std::any_of(terms.begin(), terms.end(), [](const GiftTerm& t) { return t.termMonths == 3; });
  term_ = three ? 3 : static_cast<int>(terms.front().termMonths);
}

// The number is not checked against the terms on sale; pay() relies on selected() for that and
// does nothing when the term is not found.
void GiftPurchasePageState::selectTerm(int months) {
  if (months == term_) return;
  term_ = months;
  AppActionEvents::send("gift_term_selected", {{"term_months", months}});
  Q_EMIT changed();
}

void GiftPurchasePageState::selectBilling(bool subscription) {
  const GiftBilling wanted = subscription ? GiftBilling::subscription : GiftBilling::once;
  if (wanted == billing_) return;
  if (subscription && native() && in_.storeSubscriptionTaken) return;  // the dimmed tile
  // billing_ must change first: applyBillingMethods() reads it through bySubscription(), and
  // fitTerm() through availableTerms().
  billing_ = wanted;
  applyBillingMethods();
  fitTerm();
  Q_EMIT changed();
}

void GiftPurchasePageState::selectMethod(const QString& id) {
  if (busy_) return;
  method_ = id;
  Q_EMIT changed();
}

void GiftPurchasePageState::setTexts(const QString& recipientName, const QString& message,
                                     const QString& senderName) {
  recipientName_ = recipientName;
  message_ = message;
  senderName_ = senderName;
  Q_EMIT changed();
}

void GiftPurchasePageState::setLook(const QString& lang, const QString& design) {
  lang_ = lang;
  design_ = design;
  Q_EMIT changed();
}

void GiftPurchasePageState::setDelivery(bool byEmail, const QString& email, bool copyToMe) {
  byEmail_ = byEmail;
  email_ = email;
  copyToMe_ = copyToMe;
  Q_EMIT changed();
}

// Lengths are taken after trimming, as form() sends the texts, and count UTF-16 units, so an emoji
// may use two or more. The address matters only while e-mail delivery is on.
std::optional<QString> GiftPurchasePageState::validate() const {
  const GiftCatalog& c = in_.catalog;
  if (recipientName_.trimmed().size() > c.maxName || senderName_.trimmed().size() > c.maxName ||
      message_.trimmed().size() > c.maxMessage)
    return app::tr(QStringLiteral("gift_error_text_too_long"));
  if (byEmail_ && !giftEmailValid(email_.trimmed())) return app::tr(QStringLiteral("gift_error_email_invalid"));
  if (method_.isEmpty()) return app::tr(QStringLiteral("gift_error_no_method"));
  return std::nullopt;
}

GiftForm GiftPurchasePageState::form() const {
  GiftForm f;
  f.billing = bySubscription() ? GiftBilling::subscription : GiftBilling::once;
  f.termMonths = term_;
  f.recipientName = recipientName_.trimmed();
  f.message = message_.trimmed();
  f.senderName = senderName_.trimmed();
  f.lang = lang_.value_or(QStringLiteral("en"));
  f.design = design_;
  // An address typed before e-mail delivery was switched off stays in the page but is not sent.
  if (byEmail_) {
    f.email = email_.trimmed();
    f.sendAt = sendAt_;
    f.copyToMe = copyToMe_;
  }
  return f;
}

bool GiftPurchasePageState::sameAccount() const {
  return MyAPI::accountRevision().value() == accountRevision_;
}

async::Task<void> GiftPurchasePageState::pay() {
  // created_ blocks a second gift while the first awaits payment. checkOnce() clears it when a
  // buyer's gift is canceled, which opens this path again.
  if (busy_ || created_) co_return;
  if (!sameAccount()) {
    error_ = app::tr(QStringLiteral("promo_account_changed"));
    Q_EMIT changed();
    co_return;
  }
  const auto term = selected();
  if (!term) co_return;
  if (const auto refused = validate()) {
    error_ = *refused;
    Q_EMIT changed();
    co_return;
  }
  // Set before the first wait, so a second call made during the request stops at the guard above.
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  AppActionEvents::send("gift_details_filled",
                        {{"has_name", !recipientName_.trimmed().isEmpty()},
                         {"has_message", !message_.trimmed().isEmpty()}});
  AppActionEvents::send("gift_checkout_started",
                        {{"term_months", term_},
                         {"billing", bySubscription() ? "subscription" : "once"},
                         {"method", method_.toStdString()},
                         {"checkout", in_.checkout.analyticsValue().toStdString()},
                         {"reason", checkoutReasonText(in_.checkout.reason).toStdString()}});
  if (native()) {
    co_await payInStore(*term);
    co_return;
  }
  QPointer<GiftPurchasePageState> self(this);
  const GiftForm filled = form();
  auto creating = GiftApi::create(filled, method_);
  const auto answer = co_await std::move(creating);
  if (!self) co_return;
  // A success without a payment address leaves nothing to open, so it is shown as a generic error
  // and the form stays.
  if (answer.isSuccess() && !answer.data->paymentUrl.isEmpty()) {
    if (byEmail_)
      AppActionEvents::send("gift_email_schedule_submitted",
                            {{"gift_id", answer.data->giftId}, {"scheduled", sendAt_.has_value()}});
    created_ = *answer.data;
    stage_ = Stage::waiting;
    busy_ = false;
    Q_EMIT changed();
    co_await openPayment();
    co_return;
  }
  busy_ = false;
  error_ = answer.isSuccess() ? app::tr(QStringLiteral("gift_err_generic"))
                              : giftErrorText(answer.code, answer.message);
  Q_EMIT changed();
}

async::Task<void> GiftPurchasePageState::pickSendTime() {
  if (!ports_.pickDate) co_return;
  QPointer<GiftPurchasePageState> self(this);
  const QDateTime now = QDateTime::currentDateTime();
  // The offsets are seconds: 86'400 is one day and 31'536'000 is 365 days. The picker thus opens
  // on tomorrow, or on the date set earlier, and ends 365 days ahead.
  const QDate initial = sendAt_ ? sendAt_->date() : now.addSecs(86'400).date();
  auto picking = ports_.pickDate(now.date(), initial, now.addSecs(31'536'000).date());
  const std::optional<QDate> date = co_await std::move(picking);
  if (!self || !date) co_return;
  const QTime initialTime = sendAt_ ? QTime(sendAt_->time().hour(), sendAt_->time().minute())
                                    : QTime(9, 0);
  std::optional<QTime> time;
  if (ports_.pickTime) {
    auto timing = ports_.pickTime(initialTime);
    time = co_await std::move(timing);
  }
  if (!self) co_return;
  // The date alone is enough: with no time picker, or with it dismissed, the gift goes out at
  // 09:00 local time. Seconds are dropped.
  const QTime at = time ? QTime(time->hour(), time->minute()) : QTime(9, 0);
  sendAt_ = QDateTime(*date, at, Qt::LocalTime);
  Q_EMIT changed();
}

async::Task<void> GiftPurchasePageState::openPayment() {
  if (!created_ || native() || created_->paymentUrl.isEmpty()) co_return;
  QPointer<GiftPurchasePageState> self(this);
  // Polling starts before the window opens, because the wait below may last as long as the buyer
  // takes to pay. Each reopening also renews the poll budget.
  poll();
  auto opening = ports_.openPayment(created_->paymentUrl);
  co_await std::move(opening);
  if (!self) co_return;
  co_await checkOnce();
}

void GiftPurchasePageState::stopPoll() {
  if (pollTimer_ && ports_.clock) ports_.clock->cancel(*pollTimer_);
  pollTimer_.reset();
}

void GiftPurchasePageState::poll() {
  stopPoll();
  pollBudget_ = kPollBudget;
  QPointer<GiftPurchasePageState> self(this);
  pollTimer_ = ports_.clock->schedule(kPollEvery, [self] {
    if (self) self->tick();
  });
}

void GiftPurchasePageState::tick() {
  pollTimer_.reset();
  if (done_) return;
  // With a budget of 60 the 60th tick brings it to 0 and still checks; the 61st makes it -1 and
  // ends the chain. At 3 s a tick that is about three minutes.
  if (--pollBudget_ < 0) return;
  // The next tick is due whether or not this check has its answer.
  QPointer<GiftPurchasePageState> self(this);
  pollTimer_ = ports_.clock->schedule(kPollEvery, [self] {
    if (self) self->tick();
  });
  // The page pointer is passed as an argument so that it lives in the coroutine's frame; a capture
  // would die with the temporary lambda.
  async::detach([](QPointer<GiftPurchasePageState> self) -> async::Task<void> {
    const bool decisive = co_await self->checkOnce();
    if (self && decisive) self->stopPoll();
  }(self));
}

// True means the payment is settled and polling may end. False covers a pending gift, a failed
// request, a changed account and a page that is gone, so a later check can still succeed.
async::Task<bool> GiftPurchasePageState::checkOnce() {
  if (!created_ || !sameAccount()) co_return false;
  QPointer<GiftPurchasePageState> self(this);
  auto fetching = GiftApi::get(created_->giftId);
  const auto answer = co_await std::move(fetching);
  if (!self || !sameAccount() || !answer.isSuccess()) co_return false;
  const Gift& gift = *answer.data;
  if (gift.status == QLatin1String("pending_payment")) co_return false;
  // Checks from the timer, the return to the app and the button can overlap. The first settled
  // answer sets done_, and later ones stop here, so the ready page is not opened twice.
  if (done_) co_return true;
  stopPoll();
  if (gift.status == QLatin1String("canceled")) {
    error_ = app::tr(QStringLiteral("gift_payment_canceled"));
    // A resumed gift has no form to return to, so it stays in the waiting view, marked as failed.
    // A buyer gets the form back with the fields still filled.
    if (resuming()) {
      resumeFailed_ = true;
    } else {
      created_.reset();
      stage_ = Stage::form;
    }
    Q_EMIT changed();
    co_return true;
  }
  done_ = true;
  Q_EMIT changed();
  // Any status other than pending or canceled leads here, but only "paid" counts as just paid. No
  // member is touched after this call, since it replaces the page.
  if (ports_.openReady) ports_.openReady(gift, gift.status == QLatin1String("paid"));
  co_return true;
}

void GiftPurchasePageState::appResumed() {
  if (stage_ == Stage::waiting) async::detach(checkOnce());
}

void GiftPurchasePageState::checkByHand() { async::detach(checkOnce()); }

void GiftPurchasePageState::reopenPayment() { async::detach(openPayment()); }

void GiftPurchasePageState::retryResume() { async::detach(resume()); }

// The stage stays "waiting", so the page shows the error there and retryResume() can start again.
void GiftPurchasePageState::resumeFail(const QString& text) {
  stopPoll();
  busy_ = false;
  resumeFailed_ = true;
  error_ = text;
  Q_EMIT changed();
}

async::Task<void> GiftPurchasePageState::resume() {
  if (!in_.gift) co_return;
  busy_ = true;
  resumeFailed_ = false;
  error_.reset();
  Q_EMIT changed();
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  if (in_.gift->isStoreGift()) {
    // A store gift is paid again only in its store, which this platform lacks.
    resumeFail(app::tr(QStringLiteral("gift_resume_wrong_store")));
    co_return;
  }
  QPointer<GiftPurchasePageState> self(this);
  auto asking = GiftApi::resumeGateway(in_.gift->id);
  const auto answer = co_await std::move(asking);
  // The scope was taken before the request, so an answer for an account that is no longer current
  // is dropped before it can open a payment.
  if (!self || !scope->isCurrent()) co_return;
  if (answer.isSuccess() && !answer.data->paymentUrl.isEmpty()) {
    // This replaces the entry with the empty address from start(), and must come before
    // openPayment(), which reads the address from it.
    created_ = *answer.data;
    busy_ = false;
    Q_EMIT changed();
    co_await openPayment();
    co_return;
  }
  resumeFail(answer.isSuccess() ? app::tr(QStringLiteral("gift_err_generic"))
                                : giftErrorText(answer.code, answer.message));
}

}  // namespace tolvan::app
