/*
 * Joins the gift pages' QML to the state objects that do their work. The purchase, ready, hub and
 * redeem hosts each fill a Ports struct with callbacks for navigation, dialogs and messages in
 * start(), pass it to their state object, and forward that object's changed signal so that QML
 * reads the getters again. GiftRecurringHost instead builds a new panel for each gift it is given.
 * Callbacks may run after a page is gone, so they hold items and hosts through QPointer and put
 * off leaving a page to the next turn of the event loop.
 */
#include "app/features/gift/gift_pages.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/gift/gift_card_view.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/services/my_api.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

QUrl giftUrl(const QString& file) { return appQmlUrl(QStringLiteral("features/gift/") + file); }

// Converts through whole milliseconds since the epoch. None stays none, which giftDateText() then
// turns into an empty text.
std::optional<QDateTime> toQt(const std::optional<DateTime>& at) {
  if (!at) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at->sinceEpoch()).count());
}

QString trimmedOr(const QString& text) { return text.trimmed(); }

// Runs `step` on the event loop's next turn: the page that asked may be
// deleted by it, and must have returned first.
void onNextTurn(std::function<void()> step) {
  // The timer is tied to the application, not to the page, so the step still runs when the page is
  // deleted before the next turn.
  QTimer::singleShot(0, QCoreApplication::instance(), std::move(step));
}

// A push whose failure is logged, not thrown: the page stays where it was.
// (The spec by reference and copied at once: g++ 12 can destroy an aggregate
// passed by value to a coroutine twice.)
async::Task<QVariant> pushGift(QString route, const PageSpec& specRef) {
  PageSpec spec = specRef;
  NavigatorState* nav = qelNavigator();
  // A missing navigator and a failed push both give an invalid QVariant. Callers therefore test
  // the type of the answer before they use its value.
  if (nav == nullptr) co_return QVariant();
  try {
    auto pushed = nav->push(route, std::move(spec));
    co_return co_await std::move(pushed);
  } catch (const std::exception& e) {
    qWarning("[GIFT] %s not opened: %s", qPrintable(route), e.what());
  }
  co_return QVariant();
}

void popLater(QVariant result = QVariant()) {
  // The result is copied into the step, and the navigator is looked up when the step runs, not
  // when it is queued.
  onNextTurn([result] {
    if (NavigatorState* nav = qelNavigator()) nav->pop(result);
  });
}

async::Task<bool> signIn() {
  auto pushed = pushGift(QStringLiteral("Login Page"),
                         {appQmlUrl(QStringLiteral("features/account/LoginPage.qml")), {}});
  const QVariant answer = co_await std::move(pushed);
  // Three conditions must hold: the page answered with a bool, that bool is true, and the API
  // reports a session. A page that closes without an answer or never opened counts as not signed
  // in.
  co_return answer.typeId() == QMetaType::Bool && answer.toBool() && MyAPI::auth();
}

// The gift dialogs' own keys and cancel text.
struct GiftDialogKeys {
  QString dialog;
  QString cancel;
  std::optional<QString> cancelText;
};

// Asks one yes-or-no question and waits for the answer. The arguments are taken by value because a
// coroutine's reference parameters may dangle once it suspends; keysRef is the exception and is
// copied in the first statement.
async::Task<bool> confirm(QPointer<QQuickItem> context, QString title, QString body,
                          QString confirmKey, QString confirmLabel, bool danger,
                          const GiftDialogKeys& keysRef = {}) {
  // Copied at once: g++ 12 can destroy an aggregate passed by value to a coroutine twice.
  const GiftDialogKeys keys = keysRef;
  ConfirmDialogOptions options;
  options.danger = danger;
  options.dialogKey = keys.dialog;
  options.cancelKey = keys.cancel;
  options.cancelText = keys.cancelText;
  auto asking = showAppConfirmDialog(context.data(), std::move(body), std::move(confirmKey),
                                     std::move(confirmLabel), std::move(title), options);
  const std::optional<bool> answer = co_await std::move(asking);
  // A dialog closed without an answer counts as no.
  co_return answer.value_or(false);
}

// Shared by the ready page and the hub, so both ask the same question under the same keys.
async::Task<bool> confirmGiftDelete(QPointer<QQuickItem> context) {
  return confirm(context, app::tr(QStringLiteral("gift_delete_title")),
                 app::tr(QStringLiteral("gift_delete_body")), QStringLiteral("gift-delete-confirm"),
                 app::tr(QStringLiteral("gift_delete_confirm")), true,
                 {QString(), QStringLiteral("gift-delete-keep"), std::nullopt});
}

}  // namespace

namespace gift_routes {

// This spec and resumePage() name the same QML file and differ in their properties: access with
// storeTaken here, gift there. They match the arguments by which GiftPurchaseHost::start() chooses
// its mode.
PageSpec purchasePage(const GiftPurchaseAccessRecord& access, bool storeSubscriptionTaken) {
  return {giftUrl(QStringLiteral("GiftPurchasePage.qml")),
          {{"access", QVariant::fromValue(access)}, {"storeTaken", storeSubscriptionTaken}}};
}

PageSpec resumePage(const Gift& gift) {
  return {giftUrl(QStringLiteral("GiftPurchasePage.qml")), {{"gift", QVariant::fromValue(gift)}}};
}

PageSpec readyPage(const Gift& gift, bool justPaid) {
  return {giftUrl(QStringLiteral("GiftReadyPage.qml")),
          {{"gift", QVariant::fromValue(gift)}, {"justPaid", justPaid}}};
}

PageSpec giftsPage() { return {giftUrl(QStringLiteral("GiftsPage.qml")), {}}; }

}  // namespace gift_routes

// The purchase page.

GiftPurchaseHost::GiftPurchaseHost(QObject* parent) : QObject(parent) {
  // The getters compute their values from state_ on each read, so this one signal is enough to
  // refresh them.
  connect(&state_, &GiftPurchasePageState::changed, this, &GiftPurchaseHost::changed);
}

// The type held by the variants picks the mode. A Gift resumes that gift and wins over access; an
// access record starts a new purchase; with neither, the inputs keep their defaults.
void GiftPurchaseHost::start(QQuickItem* page, const QVariant& gift, const QVariant& access,
                             bool storeTaken) {
  page_ = page;
  GiftPurchasePageState::Inputs in;
  if (gift.metaType() == QMetaType::fromType<Gift>()) {
    in = GiftPurchasePageState::resumeInputs(gift.value<Gift>());
  } else if (access.metaType() == QMetaType::fromType<GiftPurchaseAccessRecord>()) {
    const auto record = access.value<GiftPurchaseAccessRecord>();
    // Without a catalog in the record, the state gets a default-constructed one, so later code
    // reads a catalog in either case.
    in.catalog = record.catalog.value_or(GiftCatalog{});
    in.appleOffers = record.appleOffers;
    in.googleOffers = record.googleOffers;
    in.appleSubscriptionOffers = record.appleSubscriptionOffers;
    in.googleSubscriptionOffers = record.googleSubscriptionOffers;
    in.storeSubscriptionTaken = storeTaken;
    in.checkout = record.checkout;
    in.checkoutCountry = record.checkoutCountry;
  }
  GiftPurchasePageState::Ports ports;
  // Replaces the purchase page by the ready page. Both moves happen in one later step, pop first,
  // since a push before it would make the pop remove the new page. The gift is captured by value
  // because this host may be gone by then.
  ports.openReady = [](Gift paid, bool justPaid) {
    onNextTurn([paid, justPaid] {
      NavigatorState* nav = qelNavigator();
      if (nav == nullptr) return;
      nav->pop();
      async::detach(pushGift(gift_routes::kReady, gift_routes::readyPage(paid, justPaid)));
    });
  };
  ports.leave = [] { popLater(); };
  // The pickers can be asked for after the page item was destroyed; the weak pointer then yields
  // null instead of a dangling address.
  QPointer<QQuickItem> context = page;
  ports.pickDate = [context](QDate first, QDate initial, QDate last) {
    return pickGiftDate(context.data(), first, initial, last);
  };
  ports.pickTime = [context](QTime initial) { return pickGiftTime(context.data(), initial); };
  state_.start(std::move(in), std::move(ports));
  // Logged after start(), because the stage depends on the inputs passed there.
  qDebug().noquote() << QStringLiteral("[GIFT] purchase page shown (%1)").arg(state_.stageText());
}

void GiftPurchaseHost::leave() { popLater(); }

// Builds one row per available term. The small line gives the billing interval for a subscription
// and the price per month for a single payment.
QVariantList GiftPurchaseHost::terms() const {
  QVariantList out;
  const auto best = state_.bestValueTerms();
  for (const GiftTerm& t : state_.availableTerms()) {
    const QString small =
        state_.bySubscription()
            ? app::tr(QStringLiteral("gift_billing_every"), {{"months", QString::number(t.termMonths)}})
            : app::tr(QStringLiteral("gift_per_month"), {{"price", giftMoney(t.currency, t.perMonth)}});
    // A term is known by its number of months: "best" and "selected" both compare it. "best" tests
    // membership in a list, so several rows can carry it at once.
    out.push_back(QVariantMap{
        {"months", static_cast<int>(t.termMonths)},
        {"label", utils::planDurationLabel(static_cast<int>(t.termMonths))},
        {"price", state_.termPrice(t)},
        {"small", small},
        {"best", std::find(best.begin(), best.end(), t.termMonths) != best.end()},
        {"selected", t.termMonths == state_.term()}});
  }
  return out;
}

QVariantList GiftPurchaseHost::methods() const {
  QVariantList out;
  // QML gets the id to send back and a label already translated, so it needs no key of its own.
  for (const GiftMethodEntry& m : state_.methods())
    out.push_back(QVariantMap{{"id", m.id}, {"label", app::tr(m.labelKey)}});
  return out;
}

QString GiftPurchaseHost::billingHint() const {
  // The store's limit is explained first, whichever billing mode is chosen, and names the store.
  if (state_.storeSubscriptionTaken())
    return app::tr(QStringLiteral("gift_billing_store_limit"), {{"store", state_.storeName()}});
  return app::tr(state_.bySubscription() ? QStringLiteral("gift_billing_subscription_hint")
                                    : QStringLiteral("gift_billing_once_hint"));
}

QString GiftPurchaseHost::payLabel() const {
  // Without a selected term the amount is empty, and the label is still built.
  const auto selected = state_.selected();
  return app::tr(QStringLiteral("gift_pay"),
            {{"amount", selected ? state_.termPrice(*selected) : QString()}});
}

QString GiftPurchaseHost::termsNote() const {
  // Both periods are read from the catalog, so the note follows its numbers without a change to
  // the translations.
  const GiftCatalog& c = state_.catalog();
  return app::tr(QStringLiteral("gift_terms_note"),
            {{"months", QString::number(c.codeValidMonths)},
             {"days", QString::number(c.refundAfterDays)}});
}

// Shows date and time, or an empty text while no sending time is set.
QString GiftPurchaseHost::sendAtText() const { return giftDateText(state_.sendAt(), true); }

// The ready page.

GiftReadyHost::GiftReadyHost(QObject* parent) : QObject(parent) {
  connect(&state_, &GiftReadyPageState::changed, this, &GiftReadyHost::changed);
}

void GiftReadyHost::start(QQuickItem* page, const QVariant& gift, bool justPaid) {
  page_ = page;
  GiftReadyPageState::Ports ports;
  QPointer<QQuickItem> context = page;
  ports.confirm = [context](QString kind) -> async::Task<bool> {
    // Only "delete" leads to the deletion question; any other kind gets the refund question.
    if (kind == QLatin1String("delete")) return confirmGiftDelete(context);
    return confirm(context, app::tr(QStringLiteral("gift_refund_title")),
                   app::tr(QStringLiteral("gift_refund_body")), QStringLiteral("gift-refund-confirm"),
                   app::tr(QStringLiteral("gift_refund_confirm")), false);
  };
  ports.deliveryDialog = [context](QString email,
                                   bool copyToMe) -> async::Task<std::optional<GiftDeliveryChoice>> {
    auto shown = showKitDialogForResult(context.data(),
                                        giftUrl(QStringLiteral("GiftDeliveryDialog.qml")).toString(),
                                        {{"email", email}, {"copyToMe", copyToMe}});
    const QVariant result = co_await std::move(shown);
    const QVariantMap choice = result.toMap();
    // A dismissed dialog gives no map, which means no choice was made. A choice without a time is
    // a different case and is handled below.
    if (choice.isEmpty()) co_return std::nullopt;
    GiftDeliveryChoice out;
    out.email = choice.value("email").toString();
    out.copyToMe = choice.value("copyToMe").toBool();
    // Milliseconds since the epoch, with -1 for no set time, as GiftDeliveryDialogState::submit()
    // writes it. A missing entry reads as -1 too.
    const qint64 at = choice.value("at", -1).toLongLong();
    if (at >= 0) out.at = QDateTime::fromMSecsSinceEpoch(at);
    co_return out;
  };
  // Nothing waits for the sheet: the task is detached and its result is dropped. The code is
  // formatted here, before it is passed on.
  ports.showQr = [context](QString link, Gift shown) {
    async::detach(showKitDialogForResult(context.data(),
                                         giftUrl(QStringLiteral("GiftQrSheet.qml")).toString(),
                                         {{"link", link}, {"code", GiftCode::format(shown.code)}}));
  };
  ports.close = [](std::optional<bool> result) {
    // An empty result is popped as an invalid QVariant, not as false. The hub's openReady port
    // tells true, false and no answer apart, so the difference must survive the trip.
    popLater(result ? QVariant(*result) : QVariant());
  };
  // The way back to an unpaid gift's purchase page, with the same pop and push in one later step
  // as the purchase page's openReady.
  ports.resumeInPurchasePage = [](Gift unpaid) {
    onNextTurn([unpaid] {
      NavigatorState* nav = qelNavigator();
      if (nav == nullptr) return;
      nav->pop();
      async::detach(pushGift(gift_routes::kPurchase, gift_routes::resumePage(unpaid)));
    });
  };
  state_.start(gift.value<Gift>(), justPaid, std::move(ports));
  qDebug().noquote() << QStringLiteral("[GIFT] ready page shown (%1)").arg(kind());
}

void GiftReadyHost::refresh() {
  // Set and signalled before the work starts, so QML can show the refresh while it runs.
  refreshing_ = true;
  Q_EMIT changed();
  QPointer<GiftReadyHost> self(this);
  async::detach([](QPointer<GiftReadyHost> self) -> async::Task<void> {
    co_await self->state_.refresh();
    // The host may be deleted while the refresh is awaited, so the pointer is tested again before
    // the flag is cleared.
    if (!self) co_return;
    self->refreshing_ = false;
    Q_EMIT self->changed();
  }(self));
}

// Finds the channel by comparing wire names and starts at most one share. An unknown name does
// nothing. A new channel must be added to this list, or its name will not match here.
void GiftReadyHost::share(const QString& wire) {
  for (const GiftShareChannel c :
       {GiftShareChannel::telegram, GiftShareChannel::whatsapp, GiftShareChannel::viber,
        GiftShareChannel::signal, GiftShareChannel::sms, GiftShareChannel::email,
        GiftShareChannel::copyLink, GiftShareChannel::copyCode, GiftShareChannel::qr,
        GiftShareChannel::system})
    if (giftShareWire(c) == wire) {
      async::detach(state_.share(c));
      return;
    }
}

void GiftReadyHost::delivery() {
  // One button serves two actions. deliveryButton() chooses its label by the same "scheduled"
  // status, so the two tests must stay in step, or the label would promise the other action.
  if (deliveryCancels())
    async::detach(state_.cancelDelivery());
  else
    async::detach(state_.scheduleDelivery());
}

void GiftReadyHost::recurringChanged(const QVariant& gift) {
  // A variant holding another type is ignored; value<Gift>() would turn it into a default gift and
  // replace the real one.
  if (gift.metaType() == QMetaType::fromType<Gift>()) state_.replaceGift(gift.value<Gift>());
}

void GiftReadyHost::leave() { popLater(); }

// Pending is tested first, so a gift that is pending is reported as such even if it could also be
// shared.
QString GiftReadyHost::kind() const {
  const Gift& g = state_.gift();
  if (g.isPending()) return QStringLiteral("pending");
  return g.isShareable() ? QStringLiteral("shareable") : QStringLiteral("other");
}

QString GiftReadyHost::headline() const {
  const Gift& g = state_.gift();
  // For a gift that cannot be shared, the headline is only the term, and subline() below gives the
  // status.
  if (!g.isShareable()) return utils::planDurationLabel(static_cast<int>(g.termMonths));
  return app::tr(state_.justPaid() ? QStringLiteral("gift_ready_headline")
                              : QStringLiteral("gift_ready_headline_again"));
}

QString GiftReadyHost::subline() const {
  const Gift& g = state_.gift();
  if (!g.isShareable()) return statusLine();
  const QString term = utils::planDurationLabel(static_cast<int>(g.termMonths));
  // The name is trimmed first, so one made only of spaces gets the sentence without a name.
  const QString name = trimmedOr(g.recipientName);
  if (name.isEmpty()) return app::tr(QStringLiteral("gift_ready_sub"), {{"term", term}});
  return app::tr(QStringLiteral("gift_ready_sub_named"), {{"term", term}, {"name", name}});
}

// The activated and expired states have sentences with a date, the first also with the masked
// recipient or a dash when that is empty. The other states use the short label from
// giftStatusLook().
QString GiftReadyHost::statusLine() const {
  const Gift& g = state_.gift();
  if (g.status == QLatin1String("activated"))
    return app::tr(QStringLiteral("gift_status_activated_line"),
              {{"who", g.recipientMasked.isEmpty() ? QStringLiteral("\u2014") : g.recipientMasked},
               {"date", giftDateText(toQt(g.activatedAt), false)}});
  if (g.status == QLatin1String("expired"))
    return app::tr(QStringLiteral("gift_status_expired_line"),
              {{"date", giftDateText(toQt(g.expiresAt), false)}});
  return app::tr(giftStatusLook(g.status).labelKey);
}

QString GiftReadyHost::statusColor() const {
  return giftStatusLook(state_.gift().status).color.name();
}

QString GiftReadyHost::readyNote() const {
  return app::tr(QStringLiteral("gift_ready_note"),
            {{"date", giftDateText(toQt(state_.gift().expiresAt), false)}});
}

bool GiftReadyHost::unpaidCard() const {
  // Compares the status itself, so a canceled gift counts as unpaid as well, while a refunded or
  // expired one does not.
  const QString& s = state_.gift().status;
  return s == QLatin1String("pending_payment") || s == QLatin1String("canceled");
}

QVariantMap GiftReadyHost::card() const {
  const Gift& g = state_.gift();
  // GiftRedeemHost::card() returns the same six keys, so QML can treat both maps alike; a key
  // renamed here must be renamed there.
  return {{"termMonths", static_cast<int>(g.termMonths)}, {"lang", g.lang},
          {"design", g.design},                           {"recipientName", g.recipientName},
          {"message", g.message},                         {"senderName", g.senderName}};
}

// Returns a translation key, not a text. Without a delivery the status is empty and the result is
// the plain "send" key.
QString GiftReadyHost::deliveryButton() const {
  const auto& d = state_.gift().delivery;
  const QString status = d ? d->status : QString();
  if (status == QLatin1String("scheduled")) return QStringLiteral("gift_delivery_cancel");
  if (status == QLatin1String("sent") || status == QLatin1String("failed"))
    return QStringLiteral("gift_delivery_resend");
  return QStringLiteral("gift_delivery_send");
}

bool GiftReadyHost::deliveryCancels() const {
  const auto& d = state_.gift().delivery;
  return d && d->status == QLatin1String("scheduled");
}

// The recurring panel.

GiftRecurringHost::GiftRecurringHost(QObject* parent) : QObject(parent) {}

// Starts over for each gift: the old panel is destroyed together with its signal connection, and a
// new one takes its place. Variants of another type leave the current panel untouched.
void GiftRecurringHost::setGift(const QVariant& gift) {
  if (gift.metaType() != QMetaType::fromType<Gift>()) return;
  gift_ = gift.value<Gift>();
  GiftRecurringPanelState::Ports ports;
  // The panel's callbacks can come from a task that ends after this host is gone, so each one
  // tests the weak pointer before using it.
  QPointer<GiftRecurringHost> self(this);
  ports.onChanged = [self](Gift changed) {
    if (self) Q_EMIT self->giftUpdated(QVariant::fromValue(changed));
  };
  ports.onMessage = [self](QString text) {
    if (self) Q_EMIT self->message(text);
  };
  ports.confirm = [self]() -> async::Task<bool> {
    // The context is read when the question is asked, so it is the item set at that time. If the
    // host is gone, a null context is passed.
    return confirm(self ? self->context_ : QPointer<QQuickItem>(),
                   app::tr(QStringLiteral("gift_recurring_cancel_title")),
                   app::tr(QStringLiteral("gift_recurring_cancel_body")),
                   QStringLiteral("gift-recurring-cancel-confirm"),
                   app::tr(QStringLiteral("gift_recurring_cancel")), true,
                   {QStringLiteral("gift-recurring-cancel-dialog"),
                    QStringLiteral("gift-recurring-cancel-keep"),
                    app::tr(QStringLiteral("gift_recurring_cancel_keep"))});
  };
  panel_ = std::make_unique<GiftRecurringPanelState>(gift_, std::move(ports));
  connect(panel_.get(), &GiftRecurringPanelState::changed, this, &GiftRecurringHost::changed);
  // The new panel has not signalled anything yet, but the getters already read the new gift.
  Q_EMIT changed();
}

void GiftRecurringHost::cancel() {
  // Before the first valid setGift() there is no panel, and the call does nothing.
  if (panel_) async::detach(panel_->cancel());
}

QString GiftRecurringHost::stateLabel() const {
  return gift_.recurring ? app::tr(giftRecurringStateKey(*gift_.recurring)) : QString();
}

// Uses the palette of giftStatusLook(): active has the green of "paid", canceled and ended the
// grey-blue of "expired", and any other status the amber of "pending_payment".
QString GiftRecurringHost::stateColor() const {
  const QString status = gift_.recurring ? gift_.recurring->status : QString();
  if (status == QLatin1String("active")) return QStringLiteral("#7FD1A3");
  if (status == QLatin1String("canceled") || status == QLatin1String("ended"))
    return QStringLiteral("#9AB0D6");
  return QStringLiteral("#F2C46D");
}

QString GiftRecurringHost::stateTint() const {
  QColor tint(stateColor());
  tint.setAlphaF(0.16);
  // HexArgb writes the alpha first, as "#AARRGGBB", which is the order QML reads. The default
  // format would lose the alpha.
  return tint.name(QColor::HexArgb);
}

QString GiftRecurringHost::periods() const {
  return app::tr(QStringLiteral("gift_recurring_periods_paid"),
            {{"count", QString::number(gift_.recurring ? gift_.recurring->periodsPaid : 0)}});
}

// Canceled and ended have a hint of their own. Any other status counts as active, and a plan
// managed by a store gets a second sentence naming that store.
QString GiftRecurringHost::hint() const {
  if (!gift_.recurring) return {};
  const GiftRecurring& r = *gift_.recurring;
  if (r.status == QLatin1String("canceled")) return app::tr(QStringLiteral("gift_recurring_canceled_hint"));
  if (r.status == QLatin1String("ended")) return app::tr(QStringLiteral("gift_recurring_ended_hint"));
  const QString active = app::tr(QStringLiteral("gift_recurring_active_hint"));
  if (!r.storeManaged()) return active;
  return active + u' ' +
         app::tr(QStringLiteral("gift_recurring_store_hint"),
            {{"store", panel_ ? panel_->storeName() : QStringLiteral("App Store")}});
}

// The gifts hub.

GiftsHost::GiftsHost(QObject* parent) : QObject(parent) {
  connect(&state_, &GiftsPageState::changed, this, &GiftsHost::changed);
}

// The hub stays on the stack while the pages it opens are shown. Its purchase, resume and ready
// ports await the push, so the state object can go on when the page has closed.
void GiftsHost::start(QQuickItem* page) {
  page_ = page;
  GiftsPageState::Ports ports;
  QPointer<QQuickItem> context = page;
  QPointer<GiftsHost> self(this);
  ports.signIn = [] { return signIn(); };
  ports.openPurchase = [](GiftPurchaseAccessRecord access, bool taken) -> async::Task<void> {
    co_await pushGift(gift_routes::kPurchase, gift_routes::purchasePage(access, taken));
  };
  ports.openResume = [](Gift gift) -> async::Task<void> {
    co_await pushGift(gift_routes::kPurchase, gift_routes::resumePage(gift));
  };
  ports.openReady = [](Gift gift) -> async::Task<std::optional<bool>> {
    const QVariant answer = co_await pushGift(gift_routes::kReady, gift_routes::readyPage(gift, false));
    // Only a real bool is an answer. The ready page's close port sends an invalid variant when it
    // has no result, and a failed push looks the same.
    if (answer.typeId() != QMetaType::Bool) co_return std::nullopt;
    co_return answer.toBool();
  };
  ports.openRedeem = [](QString code) {
    // The redeem page's outcome is not awaited here, unlike that of the other pages.
    async::detach(pushGift(QStringLiteral("Gift Redeem Page"),
                           {giftUrl(QStringLiteral("GiftRedeemPage.qml")),
                            {{"code", code}, {"fromLink", false}}}));
  };
  ports.confirmDelete = [context] { return confirmGiftDelete(context); };
  ports.say = [self](QString text) {
    // The hub may be deleted before a running task has something to say; the message is then
    // dropped.
    if (self) Q_EMIT self->message(text, true);
  };
  state_.start(std::move(ports));
  qDebug().noquote() << QStringLiteral("[GIFT] gifts page shown");
}

void GiftsHost::reload() {
  async::detach(state_.load());
}

// Returns a copy, because the list in state_ can be replaced by a reload while the action started
// with the gift still runs. An id no longer in the list gives none, and openGift(), pay() and
// removeGift() then do nothing.
std::optional<Gift> GiftsHost::find(int id) const {
  for (const Gift& g : state_.gifts())
    if (g.id == id) return g;
  return std::nullopt;
}

void GiftsHost::openGift(int id) {
  if (auto g = find(id)) async::detach(state_.openGift(*g));
}

void GiftsHost::pay(int id) {
  if (auto g = find(id)) async::detach(state_.pay(*g));
}

void GiftsHost::removeGift(int id) {
  if (auto g = find(id)) async::detach(state_.deleteGift(*g));
}

void GiftsHost::recurringChanged(const QVariant& gift) {
  // The same type check as on the ready page, so a default gift cannot reach the list.
  if (gift.metaType() == QMetaType::fromType<Gift>()) state_.recurringChanged(gift.value<Gift>());
}

QString GiftsHost::availabilityKey() const {
  switch (state_.availability()) {
    case GiftPurchaseAvailability::channelRestricted:
      return QStringLiteral("gift_buy_channel_unavailable");
    case GiftPurchaseAvailability::disabled:
      return QStringLiteral("gift_buy_disabled");
    // Any other availability gets the catalog text. catalogRetry() excludes the same two cases by
    // name, so a case added here with its own text needs a look there too.
    default:
      return QStringLiteral("gift_buy_catalog_unavailable");
  }
}

// True for those availabilities whose text is about the catalog. A restricted channel or disabled
// buying is no matter of loading, so no retry is offered.
bool GiftsHost::catalogRetry() const {
  const auto a = state_.availability();
  return a != GiftPurchaseAvailability::channelRestricted && a != GiftPurchaseAvailability::disabled;
}

QVariantList GiftsHost::rows() const {
  QVariantList out;
  for (const Gift& g : state_.gifts()) {
    const QString term = utils::planDurationLabel(static_cast<int>(g.termMonths));
    const QString name = g.recipientName.trimmed();
    const GiftStatusLook look = giftStatusLook(g.status);
    // The payment date if there is one, else the creation date, so unpaid gifts show a date as
    // well.
    const auto date = toQt(g.paidAt ? g.paidAt : g.createdAt);
    // The tint is the status colour with alpha 41 of 255, about 16 percent. "recurring" stays
    // false while the gift is pending, even if it has a recurring part. The whole gift goes along
    // as a variant, the type that GiftRecurringHost::setGift() accepts.
    out.push_back(QVariantMap{
        {"id", static_cast<int>(g.id)},
        {"title", name.isEmpty() ? term
                                 : app::tr(QStringLiteral("gift_row_title"), {{"term", term}, {"name", name}})},
        {"statusKey", look.labelKey},
        {"statusColor", look.color.name()},
        {"statusTint", QColor(look.color.red(), look.color.green(), look.color.blue(), 41)
                           .name(QColor::HexArgb)},
        {"date", giftDateText(date, false)},
        {"pending", g.isPending()},
        {"recurring", g.recurring.has_value() && !g.isPending()},
        {"busy", state_.busy(g.id)},
        {"termMonths", static_cast<int>(g.termMonths)},
        {"lang", g.lang},
        {"design", g.design},
        {"gift", QVariant::fromValue(g)}});
  }
  return out;
}

// The redeem page.

GiftRedeemHost::GiftRedeemHost(QObject* parent) : QObject(parent) {
  // A country row picks its default city, a search result its own.
  picker_.onSelect = [this](const models::VpnCountry& country, const models::VpnCity& city) {
    // The choice goes only to state_; the picker's own selection is set from there when the state
    // signals its change.
    state_.pick(country, city);
  };
  connect(&state_, &GiftRedeemPageState::changed, this, [this] {
    // The list is set before the selection, so that the ids chosen below refer to countries the
    // picker already has. An unset country or city is passed as none, which clears an earlier
    // choice. QML is told last, when the picker is up to date.
    picker_.setCountries(state_.countries());
    const auto& country = state_.country();
    const auto& city = state_.city();
    picker_.setSelection(
        country ? std::optional<QString>(QString::fromStdString(country->id)) : std::nullopt,
        city ? std::optional<QString>(QString::fromStdString(city->cityId)) : std::nullopt);
    Q_EMIT changed();
  });
}

GiftRedeemHost::~GiftRedeemHost() = default;

void GiftRedeemHost::start(QQuickItem* page, const QString& code) {
  page_ = page;
  GiftRedeemPageState::Ports ports;
  QPointer<QQuickItem> context = page;
  ports.signIn = [] { return signIn(); };
  ports.confirmOwn = [context] {
    return confirm(context, app::tr(QStringLiteral("gift_own_confirm_title")),
                   app::tr(QStringLiteral("gift_own_confirm_body")), QStringLiteral("gift-own-ok"),
                   app::tr(QStringLiteral("gift_own_confirm_ok")), false,
                   {QStringLiteral("gift-own-confirm"), QStringLiteral("gift-own-cancel"),
                    std::nullopt});
  };
  ports.pop = [] { popLater(); };
  // Unlike pop, which closes only this page, this returns to the first page on the stack. It also
  // waits for the next turn, since it removes the page that asked.
  ports.home = [] {
    onNextTurn([] {
      if (NavigatorState* nav = qelNavigator()) nav->popToFirst();
    });
  };
  state_.start(code, std::move(ports));
  qDebug().noquote() << QStringLiteral("[GIFT] redeem page shown");
}

QVariantMap GiftRedeemHost::card() const {
  // Until a card has been loaded the map is empty, and QML must expect its keys to be missing.
  if (!state_.card()) return {};
  const GiftCard& c = *state_.card();
  return {{"termMonths", static_cast<int>(c.termMonths)}, {"lang", c.lang},
          {"design", c.design},                           {"recipientName", c.recipientName},
          {"message", c.message},                         {"senderName", c.senderName}};
}

QString GiftRedeemHost::headline() const {
  // No card and a blank sender are treated alike: the headline is the one without a name.
  const QString from = state_.card() ? state_.card()->senderName.trimmed() : QString();
  return from.isEmpty() ? app::tr(QStringLiteral("gift_redeem_headline"))
                        : app::tr(QStringLiteral("gift_redeem_headline_from"), {{"name", from}});
}

QString GiftRedeemHost::subline() const {
  // Without a card the term is worked out from 0 months.
  const int months = state_.card() ? static_cast<int>(state_.card()->termMonths) : 0;
  return app::tr(QStringLiteral("gift_redeem_sub"), {{"term", utils::planDurationLabel(months)}});
}

QString GiftRedeemHost::stateNote() const {
  if (!state_.card()) return {};
  const QString& s = state_.card()->state;
  // An empty note means there is nothing to tell: the card is missing or can be activated. A state
  // not listed here ends in the general refusal text, so it does not pass for an available card.
  if (s == QLatin1String("available")) return {};
  if (s == QLatin1String("activated")) return app::tr(QStringLiteral("gift_err_gift_already_activated"));
  if (s == QLatin1String("expired")) return app::tr(QStringLiteral("gift_err_gift_expired"));
  if (s == QLatin1String("refunded")) return app::tr(QStringLiteral("gift_err_gift_refunded"));
  if (s == QLatin1String("unpaid")) return app::tr(QStringLiteral("gift_err_gift_unpaid"));
  return app::tr(QStringLiteral("gift_err_cannot_activate"));
}

QString GiftRedeemHost::validUntil() const {
  if (!state_.card() || !state_.card()->expiresAt) return {};
  return app::tr(QStringLiteral("gift_redeem_valid_until"),
            {{"date", giftDateText(toQt(state_.card()->expiresAt), false)}});
}

// Asks the API on each call and keeps no copy, so the answer is current right after the sign-in
// page closes.
bool GiftRedeemHost::signedIn() const { return MyAPI::auth(); }

QString GiftRedeemHost::locationHint() const {
  const QString term =
      state_.card() ? utils::planDurationLabel(static_cast<int>(state_.card()->termMonths)) : QString();
  return app::tr(QStringLiteral("gift_redeem_location_hint"), {{"term", term}});
}

QString GiftRedeemHost::activateLabel() const {
  // Until a country is picked, the label asks for one instead of naming a place.
  if (!state_.country()) return app::tr(QStringLiteral("gift_activate_pick"));
  return app::tr(QStringLiteral("gift_activate_in"), {{"place", state_.placeName()}});
}

QString GiftRedeemHost::doneBody() const {
  // The term comes from the redeemed result, then from the card, then falls to 1, so the text does
  // not speak of zero months. A result with 0 and a card with 3 give 3.
  std::int64_t months = state_.redeemed() ? state_.redeemed()->termMonths : 0;
  if (months <= 0 && state_.card()) months = state_.card()->termMonths;
  if (months <= 0) months = 1;
  return app::tr(QStringLiteral("gift_redeem_done_body"),
            {{"place", state_.placeName()}, {"term", utils::planDurationLabel(static_cast<int>(months))}});
}

QString GiftRedeemHost::doneUntil() const {
  // The first test guards the second: paidUntil is read only once a redeemed result exists.
  if (!state_.redeemed() || !state_.redeemed()->paidUntil) return {};
  return app::tr(QStringLiteral("gift_redeem_done_until"),
            {{"date", giftDateText(toQt(state_.redeemed()->paidUntil), false)}});
}

// The delivery dialog and the pickers.

void GiftDeliveryDialogState::pick() {
  QPointer<GiftDeliveryDialogState> self(this);
  async::detach([](QPointer<GiftDeliveryDialogState> self) -> async::Task<void> {
    const QDateTime now = QDateTime::currentDateTime();
    // Opens on the day chosen before, or on tomorrow for a first choice. The allowed range runs
    // from today to 365 days ahead.
    const QDate initial = self->at_ ? self->at_->date() : now.addDays(1).date();
    auto picking = pickGiftDate(self->context_.data(), now.date(), initial, now.addDays(365).date());
    const std::optional<QDate> date = co_await std::move(picking);
    // The dialog may have been closed during the wait, so self is tested before it is used.
    // Dismissing the date picker leaves the earlier choice unchanged.
    if (!self || !date) co_return;
    auto timing = pickGiftTime(self->context_.data(), QTime(9, 0));
    const std::optional<QTime> time = co_await std::move(timing);
    if (!self) co_return;
    // A dismissed time picker counts as nine in the morning.
    const QTime at = time ? QTime(time->hour(), time->minute()) : QTime(9, 0);
    // Built in local time, the zone in which the user picked it; submit() then turns it into an
    // absolute moment.
    self->at_ = QDateTime(*date, at, Qt::LocalTime);
    Q_EMIT self->changed();
  }(self));
}

void GiftDeliveryDialogState::now() {
  // No stored time stands for sending at once, and submit() writes it as -1.
  at_.reset();
  Q_EMIT changed();
}

// Checks the trimmed address and returns the dialog's result. An empty map means the address was
// refused and error_ says why; the ready page also reads an empty map as no choice, so a valid
// result must not be empty.
QVariantMap GiftDeliveryDialogState::submit(const QString& email) {
  const QString address = email.trimmed();
  if (!giftEmailValid(address)) {
    error_ = app::tr(QStringLiteral("gift_error_email_invalid"));
    Q_EMIT changed();
    return {};
  }
  // Removes the message of an earlier failed try and signals it before the result is returned.
  error_.clear();
  Q_EMIT changed();
  return {{"email", address},
          {"copyToMe", copyToMe_},
          {"at", at_ ? at_->toMSecsSinceEpoch() : qint64(-1)}};
}

QString GiftDeliveryDialogState::atText() const { return giftDateText(at_, true); }

// Dates travel to the dialog and back as ISO text (yyyy-MM-dd), so neither side depends on a
// locale.
async::Task<std::optional<QDate>> pickGiftDate(QQuickItem* context, QDate first, QDate initial,
                                               QDate last) {
  auto shown = showKitDialogForResult(context, giftUrl(QStringLiteral("GiftDatePicker.qml")).toString(),
                                      {{"first", first.toString(Qt::ISODate)},
                                       {"initial", initial.toString(Qt::ISODate)},
                                       {"last", last.toString(Qt::ISODate)}});
  const QVariant result = co_await std::move(shown);
  // A dismissed dialog gives an empty text, which parses to an invalid date and so becomes none.
  const QDate date = QDate::fromString(result.toString(), Qt::ISODate);
  if (!date.isValid()) co_return std::nullopt;
  co_return date;
}

async::Task<std::optional<QTime>> pickGiftTime(QQuickItem* context, QTime initial) {
  // The time goes out as two numbers but comes back as one text: "09:05" is read as hour 9 and
  // minute 5.
  auto shown = showKitDialogForResult(context, giftUrl(QStringLiteral("GiftTimePicker.qml")).toString(),
                                      {{"hour", initial.hour()}, {"minute", initial.minute()}});
  const QVariant result = co_await std::move(shown);
  const QTime time = QTime::fromString(result.toString(), QStringLiteral("HH:mm"));
  // Dismissal ends here too, since an empty text is no valid time. What it means is left to the
  // caller; the delivery dialog takes nine in the morning.
  if (!time.isValid()) co_return std::nullopt;
  co_return time;
}

}  // namespace tolvan::app
