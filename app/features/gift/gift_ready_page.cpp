/*
 * Drives the page of one existing gift and the panel for its recurring payment. Most page actions
 * follow one path: ask through a port where needed, set busy_, call the backend, then put the
 * returned gift into gift_ and show a toast. Sharing first resolves the gift's link, then copies,
 * shows or launches it by channel, with copying as the fallback. The panel works on its own copy
 * of the gift and reports results through callbacks. Both hold a QPointer across waits, since
 * either object may be destroyed meanwhile.
 */
#include "app/features/gift/gift_ready_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>

#include "app/features/gift/gift_api.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;

namespace {

// A missing time gives an empty text. The moment is converted to local time; the date follows the
// app's language, while the time keeps the 24-hour form.
QString dateText(const std::optional<DateTime>& at, bool withTime) {
  if (!at) return {};
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at->sinceEpoch()).count());
  const QLocale locale(AppLocale::code());
  QString text = locale.toString(local.date(), QLocale::ShortFormat);
  if (withTime) text += u' ' + local.time().toString(QStringLiteral("HH:mm"));
  return text;
}

}  // namespace

// False means that nothing was opened, and shareOnce() then copies the text instead. A plain http
// link ends that way too.
async::Task<bool> launchGiftShareLink(QUrl link) {
  const QString scheme = link.scheme().toLower();
  if (scheme == QLatin1String("https")) co_return co_await launchUrl(link.toString(QUrl::FullyEncoded));
  // The share targets' own schemes, and only those, go to the desktop opener.
  if (scheme != QLatin1String("mailto") && scheme != QLatin1String("sms") &&
      scheme != QLatin1String("viber"))
    co_return false;
  co_return co_await openExternally(link);
}

GiftReadyPageState::GiftReadyPageState(QObject* parent) : QObject(parent) {}

// The clock is tested because start(), which fills it in, may not have run.
GiftReadyPageState::~GiftReadyPageState() {
  if (toastTimer_ && ports_.clock) ports_.clock->cancel(*toastTimer_);
}

void GiftReadyPageState::start(Gift gift, bool justPaid, Ports ports) {
  gift_ = std::move(gift);
  justPaid_ = justPaid;
  ports_ = std::move(ports);
  // say() and copy() use the clock and copyText untested, so start() must run before any action
  // that shows a toast.
  if (!ports_.clock) ports_.clock = CheckoutClock::system();
  if (ports_.languageCode.isEmpty()) ports_.languageCode = AppLocale::code();
  if (!ports_.copyText)
    ports_.copyText = [](QString text) {
      if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
    };
  if (!ports_.systemShare)
    ports_.systemShare = [](QString, QString) -> async::Task<bool> { co_return false; };
  if (!ports_.launch) ports_.launch = launchGiftShareLink;
  AppActionEvents::send("gift_ready_viewed", {{"gift_id", gift_.id}});
  Q_EMIT changed();
}

QString GiftReadyPageState::title() const {
  return app::tr(gift_.isShareable() ? QStringLiteral("gift_ready_title")
                                : QStringLiteral("gift_details_title"));
}

// Without a delivery the status is empty and matches no branch, so d is dereferenced only when it
// is set. "scheduled" without a time gets the "soon" line, and an unknown status is shown as no
// delivery.
QString GiftReadyPageState::deliveryLine() const {
  const auto& d = gift_.delivery;
  const QString status = d ? d->status : QString();
  if (status == QLatin1String("scheduled") && d->sendAt)
    return app::tr(QStringLiteral("gift_delivery_line_scheduled"),
              {{QStringLiteral("email"), d->email}, {QStringLiteral("date"), dateText(d->sendAt, true)}});
  if (status == QLatin1String("scheduled"))
    return app::tr(QStringLiteral("gift_delivery_line_soon"), {{QStringLiteral("email"), d->email}});
  if (status == QLatin1String("sent"))
    return app::tr(QStringLiteral("gift_delivery_line_sent"),
              {{QStringLiteral("email"), d->email}, {QStringLiteral("date"), dateText(d->sentAt, false)}});
  if (status == QLatin1String("failed"))
    return app::tr(QStringLiteral("gift_delivery_line_failed"), {{QStringLiteral("email"), d->email}});
  return app::tr(QStringLiteral("gift_delivery_line_none"));
}

void GiftReadyPageState::replaceGift(Gift gift) {
  gift_ = std::move(gift);
  Q_EMIT changed();
}

void GiftReadyPageState::say(const QString& text) {
  // Without this the timer of the previous toast would clear the new text too early.
  if (toastTimer_) ports_.clock->cancel(*toastTimer_);
  toast_ = text;
  QPointer<GiftReadyPageState> self(this);
  toastTimer_ = ports_.clock->schedule(kToastFor, [self] {
    if (!self) return;
    self->toastTimer_.reset();
    self->toast_.reset();
    Q_EMIT self->changed();
  });
  Q_EMIT changed();
}

async::Task<void> GiftReadyPageState::refresh() {
  QPointer<GiftReadyPageState> self(this);
  auto fetching = GiftApi::get(gift_.id);
  const auto answer = co_await std::move(fetching);
  // A failed refresh stays silent and keeps the gift already shown.
  if (self && answer.isSuccess()) self->replaceGift(*answer.data);
}

async::Task<void> GiftReadyPageState::refund() {
  QPointer<GiftReadyPageState> self(this);
  // Consent must be explicit: without a confirm port the answer stays false and no refund is
  // requested. deleteUnpaid() works the same way.
  bool yes = false;
  if (ports_.confirm) {
    auto asking = ports_.confirm(QStringLiteral("refund"));
    yes = co_await std::move(asking);
  }
  if (!self || !yes) co_return;
  AppActionEvents::send("gift_refund_request_submitted", {{"gift_id", gift_.id}});
  busy_ = true;
  Q_EMIT changed();
  auto asking = GiftApi::requestRefund(gift_.id);
  const auto answer = co_await std::move(asking);
  if (!self) co_return;
  busy_ = false;
  if (answer.isSuccess()) {
    // gift_ is set directly because say() emits changed(), which covers the new gift, the cleared
    // busy_ and the toast together.
    gift_ = *answer.data;
    say(app::tr(QStringLiteral("gift_refund_requested")));
  } else {
    say(giftErrorText(answer.code, answer.message));
  }
}

async::Task<void> GiftReadyPageState::deleteUnpaid() {
  QPointer<GiftReadyPageState> self(this);
  bool yes = false;
  if (ports_.confirm) {
    auto asking = ports_.confirm(QStringLiteral("delete"));
    yes = co_await std::move(asking);
  }
  if (!self || !yes) co_return;
  busy_ = true;
  Q_EMIT changed();
  auto deleting = deleteUnpaidGift(gift_, QStringLiteral("gift_page"));
  const std::optional<QString> failure = co_await std::move(deleting);
  if (!self) co_return;
  busy_ = false;
  Q_EMIT changed();
  // Here an empty result means success and a filled one carries the error text. After close() the
  // coroutine returns without touching the page again.
  if (!failure) {
    if (ports_.close) ports_.close(true);
    co_return;
  }
  say(*failure);
}

void GiftReadyPageState::resumePayment() {
  AppActionEvents::send("gift_resume_payment_clicked",
                        {{"gift_id", gift_.id}, {"place", "gift_page"}});
  if (ports_.resumeInPurchasePage) ports_.resumeInPurchasePage(gift_);
}

void GiftReadyPageState::copy(const QString& text, const char* toastKey) {
  ports_.copyText(text);
  say(app::tr(QString::fromLatin1(toastKey)));
}

async::Task<void> GiftReadyPageState::share(GiftShareChannel channel) {
  if (sharing_) co_return;
  sharing_ = true;
  QPointer<GiftReadyPageState> self(this);
  // Exceptions are swallowed so that sharing_ is always released while the page exists; a flag
  // left set would make every later share return at once.
  try {
    co_await shareOnce(channel);
  } catch (...) {
  }
  if (self) self->sharing_ = false;
}

async::Task<void> GiftReadyPageState::shareOnce(GiftShareChannel channel) {
  QPointer<GiftReadyPageState> self(this);
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  // The copy fixes what the user chose to share, since gift_ may be replaced during the waits
  // below.
  const Gift noted = gift_;
  auto resolving = TolvanOutboundLinks::resolveText(noted.link);
  const QString link = co_await std::move(resolving);
  // The share is dropped if the wait outlived the page or the account, or if the page now holds
  // another gift or link.
  if (!self || !scope->isCurrent() || gift_.id != noted.id || gift_.link != noted.link) co_return;
  const QString wire = giftShareWire(channel);
  AppActionEvents::send("gift_share_clicked",
                        {{"gift_id", noted.id}, {"channel", wire.toStdString()}});
  // Sharing does not wait for this call, and it is sent before it is known whether the target
  // opens.
  async::detach(GiftApi::markShared(noted.id, wire));
  QString text = giftShareText(noted, ports_.languageCode);
  // The text is built with the gift's own link, which is then swapped for the resolved one. The
  // test matters because replacing an empty string in Qt inserts the new text around every
  // character.
  if (!noted.link.isEmpty()) text.replace(noted.link, link);
  switch (channel) {
    case GiftShareChannel::qr:
      AppActionEvents::send("gift_qr_shown", {{"gift_id", noted.id}});
      if (ports_.showQr) ports_.showQr(link, noted);
      co_return;
    case GiftShareChannel::system: {
      auto sharing = ports_.systemShare(text, app::tr(QStringLiteral("gift_share_subject")));
      const bool shown = co_await std::move(sharing);
      if (self && !shown) copy(text, "gift_toast_text_copied");
      co_return;
    }
    case GiftShareChannel::copyCode:
      copy(GiftCode::format(noted.code), "gift_toast_code_copied");
      co_return;
    case GiftShareChannel::copyLink:
      copy(link, "gift_toast_link_copied");
      co_return;
    case GiftShareChannel::signal:
      copy(text, "gift_toast_paste_signal");
      co_return;
    default:
      // The remaining channels are opened through an address built below; a channel without one
      // ends with no action.
      break;
  }
  const auto uri = giftShareUri(channel, link, app::tr(QStringLiteral("gift_share_subject")), text);
  if (!uri) co_return;
  bool launched = false;
  try {
    auto launching = ports_.launch(*uri);
    launched = co_await std::move(launching);
  } catch (...) {
    // A launch that throws is treated like one that answers false, so the text still reaches the
    // clipboard.
    launched = false;
  }
  if (self && !launched) copy(text, "gift_toast_text_copied");
}

async::Task<void> GiftReadyPageState::scheduleDelivery() {
  if (!ports_.deliveryDialog) co_return;
  QPointer<GiftReadyPageState> self(this);
  // This refers into gift_, so it is read only before the wait; a replaced gift would change what
  // it shows.
  const auto& d = gift_.delivery;
  auto asking = ports_.deliveryDialog(d ? d->email : QString(), d ? d->copyToMe : false);
  const std::optional<GiftDeliveryChoice> choice = co_await std::move(asking);
  if (!self || !choice) co_return;
  busy_ = true;
  Q_EMIT changed();
  auto saving = GiftApi::scheduleDelivery(gift_.id, choice->email, choice->at, gift_.lang,
                                          choice->copyToMe);
  const auto answer = co_await std::move(saving);
  if (!self) co_return;
  // Sent once the backend has answered, whether the delivery was saved or refused.
  AppActionEvents::send("gift_email_schedule_submitted",
                        {{"gift_id", gift_.id}, {"scheduled", choice->at.has_value()}});
  busy_ = false;
  if (answer.isSuccess()) {
    gift_ = *answer.data;
    say(app::tr(QStringLiteral("gift_delivery_saved")));
  } else {
    say(giftErrorText(answer.code, answer.message));
  }
}

async::Task<void> GiftReadyPageState::cancelDelivery() {
  QPointer<GiftReadyPageState> self(this);
  busy_ = true;
  Q_EMIT changed();
  auto cancelling = GiftApi::cancelDelivery(gift_.id);
  const auto answer = co_await std::move(cancelling);
  if (!self) co_return;
  busy_ = false;
  if (answer.isSuccess()) {
    // Success shows no toast; the delivery line changes with the new gift.
    replaceGift(*answer.data);
    co_return;
  }
  say(giftErrorText(answer.code, answer.message));
}

GiftRecurringPanelState::GiftRecurringPanelState(Gift gift, Ports ports, QObject* parent)
    : QObject(parent), gift_(std::move(gift)), ports_(std::move(ports)) {
  if (!ports_.open)
    ports_.open = [](QString address) { return launchUrl(std::move(address)); };
}

// Any provider but "googleplay", and a gift without recurring data, is named as the App Store.
QString GiftRecurringPanelState::storeName() const {
  return gift_.recurring && gift_.recurring->provider == QLatin1String("googleplay")
             ? QStringLiteral("Google Play")
             : QStringLiteral("App Store");
}

// A store-managed payment with a known address goes straight to the store, without a question.
// Anything else is confirmed and canceled by the backend, which may still answer that the store
// manages it. The new gift goes to onChanged and is not written to gift_ here.
async::Task<void> GiftRecurringPanelState::cancel() {
  if (busy_ || !gift_.recurring) co_return;
  const GiftRecurring& r = *gift_.recurring;
  if (r.storeManaged() && !r.manageUrl.isEmpty()) {
    co_await openStore(r.manageUrl);
    co_return;
  }
  QPointer<GiftRecurringPanelState> self(this);
  bool yes = false;
  if (ports_.confirm) {
    auto asking = ports_.confirm();
    yes = co_await std::move(asking);
  }
  // r refers into gift_, so the page pointer must be tested before r is used again.
  if (!self || !yes) co_return;
  AppActionEvents::send("gift_recurring_cancel_clicked",
                        {{"gift_id", gift_.id}, {"provider", r.provider.toStdString()}});
  busy_ = true;
  Q_EMIT changed();
  auto cancelling = GiftApi::cancelRecurring(gift_.id);
  const auto answer = co_await std::move(cancelling);
  if (!self) co_return;
  busy_ = false;
  Q_EMIT changed();
  if (answer.isSuccess()) {
    if (ports_.onChanged) ports_.onChanged(*answer.data);
    if (ports_.onMessage) ports_.onMessage(app::tr(QStringLiteral("gift_recurring_canceled_toast")));
    co_return;
  }
  QString manage;
  // The details come from the backend in no guaranteed shape, and reading a value that is not a
  // string as one would throw. A wrong shape leaves manage empty.
  if (answer.details && answer.details->is_object()) {
    const auto it = answer.details->find("manage_url");
    if (it != answer.details->end() && it->is_string())
      manage = QString::fromStdString(it->get<std::string>());
  }
  // Without an address there is nothing to open, so this refusal falls through to the ordinary
  // error text.
  if (answer.code == QStringLiteral("gift_recurring_store_managed") && !manage.isEmpty()) {
    co_await openStore(manage);
    co_return;
  }
  if (ports_.onMessage) ports_.onMessage(giftErrorText(answer.code, answer.message));
}

// The address is taken by value, so the coroutine's frame owns it through the wait.
async::Task<void> GiftRecurringPanelState::openStore(QString address) {
  AppActionEvents::send("gift_recurring_cancel_clicked",
                        {{"gift_id", gift_.id},
                         {"provider", gift_.recurring ? gift_.recurring->provider.toStdString()
                                                      : std::string()}});
  QPointer<GiftRecurringPanelState> self(this);
  // The backend's address goes out only as an https page with a host: a
  // file: or custom-scheme address would hand a local file or program to the opener.
  bool opened = false;
  if (canLaunchUrl(address)) {
    try {
      auto opening = ports_.open(address);
      opened = co_await std::move(opening);
    } catch (...) {
      opened = false;
    }
  }
  // A refused address, a failed launch and an exception all end in the same hint, which names the
  // store where the user can cancel by hand.
  if (self && !opened && ports_.onMessage)
    ports_.onMessage(app::tr(QStringLiteral("gift_recurring_store_hint"),
                        {{QStringLiteral("store"), storeName()}}));
}

// An unknown or empty status reads as pending, so a new backend value still gets a label.
QString giftRecurringStateKey(const GiftRecurring& recurring) {
  if (recurring.status == QLatin1String("active")) return QStringLiteral("gift_recurring_state_active");
  if (recurring.status == QLatin1String("canceled"))
    return QStringLiteral("gift_recurring_state_canceled");
  if (recurring.status == QLatin1String("ended")) return QStringLiteral("gift_recurring_state_ended");
  return QStringLiteral("gift_recurring_state_pending");
}

}  // namespace tolvan::app
