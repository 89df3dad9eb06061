/*
 * Fetches an account's VPN services and orders, sorts them into status groups of ready-to-draw
 * cards, and runs the renew, pay and delete actions on them. Data flows one way: load() replaces
 * the listing, and the card builders derive everything from it whenever they are read. Coroutines
 * can outlive both the page and the listing they began on, so they hold a copy of the life flag
 * plus a token compared by pointer, and test these after a wait before going on. start() has to
 * run first, because it sets the account scope that those tests need. A finished action normally
 * ends in a new load() instead of editing the listing in place.
 */
#include "app/pages/renewal/service_history_page.h"

#include <QColor>
#include <set>
#include <stdexcept>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/pending_order_lookup.h"
#include "app/features/renewal/service_renewal_action.h"
#include "app/localization/translations.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/page_values.h"
#include "app/services/service_place.h"
#include "app/utils/service_dates.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/snack_bars.h"
#include "app/widgets/suspended_services.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace service_history {

// Colours are 0xAARRGGBB with full alpha, so none of them is 0; card() relies on that and uses 0
// for a cell without a colour.
constexpr quint32 kOrange = 0xFFFFB86B;
constexpr quint32 kGreen = 0xFF78D6A2;
constexpr quint32 kBlue = 0xFF8FA9FF;
constexpr quint32 kSlate = 0xFF789BDD;
constexpr quint32 kGrey = 0xFF8C9BB5;

// Keeps the alpha byte in the text: kOrange becomes "#ffffb86b", in the alpha-first order that QML
// reads.
QString colorText(quint32 argb) {
  return QColor::fromRgba(argb).name(QColor::HexArgb);
}

// The kind comes from the server and becomes part of a translation key, so a kind not in the set
// falls back to "service_event.other" rather than asking for a key that may not exist. A new kind
// needs an entry here as well as its translation.
QString eventTitle(const std::string& kind) {
  static const std::set<std::string> known{"created", "paid",     "renewed", "suspended",
                                           "unsuspended", "canceled", "moved", "ip_changed",
                                           "extended"};
  const QString key =
      QStringLiteral("service_event.") + QString::fromStdString(known.count(kind) ? kind : "other");
  return app::tr(key);
}

// Blue covers "created", "moved" and "ip_changed" as well as kinds not known here.
quint32 eventColor(const std::string& kind) {
  if (kind == "suspended") return kOrange;
  if (kind == "canceled") return kGrey;
  if (kind == "paid" || kind == "renewed" || kind == "extended" || kind == "unsuspended")
    return kGreen;
  return kBlue;
}

}  // namespace service_history

using namespace service_history;

// The named statuses are tested before isActive(), so "past_due" keeps its own chip whatever
// isActive() says about it. A status that matches nothing gets the slate "unknown" chip, so a card
// is never left without one.
ServiceStatusChip serviceStatusChip(const models::ServiceHistoryItem& entry) {
  if (entry.status == "suspended") return {QStringLiteral("service_status_suspended"), kOrange};
  if (entry.status == "canceled") return {QStringLiteral("service_status_canceled"), kGrey};
  if (entry.status == "pending") return {QStringLiteral("service_status_pending"), kBlue};
  if (entry.status == "past_due") return {QStringLiteral("service_status_past_due"), kBlue};
  if (entry.isActive()) return {QStringLiteral("service_status_active"), kGreen};
  return {QStringLiteral("service_status_unknown"), kSlate};
}

// Gives none for a missing or unlisted reason and leaves the fallback to the caller: card() shows
// the raw code in an event row but leaves the card's own reason line empty.
std::optional<QString> serviceEndReasonText(const std::optional<std::string>& reason) {
  static const std::set<std::string> known{"subscription_ended",   "not_renewed",
                                           "canceled_by_customer", "canceled_by_support",
                                           "refunded",             "account_deleted",
                                           "replaced"};
  if (!reason || !known.count(*reason)) return std::nullopt;
  const QString key = QStringLiteral("service_end_reason.") + QString::fromStdString(*reason);
  return app::tr(key);
}

// Hands out a reference to one shared function, so assigning through it replaces the dialog for
// all pages. The order id is part of the dialog's key, which keeps questions about different
// orders apart.
ServiceHistoryPageState::Confirm& ServiceHistoryPageState::confirm() {
  static Confirm ask = [](QQuickItem* context, QString id) {
    ConfirmDialogOptions options;
    options.danger = true;
    return showAppConfirmDialog(context, app::tr(QStringLiteral("pending_order_delete_body")),
                                "pending-order-delete-confirm-" + id,
                                app::tr(QStringLiteral("suspended_delete")),
                                app::tr(QStringLiteral("pending_order_delete_title")), options);
  };
  return ask;
}

// Only the language part of the locale is kept: "pt_BR" and "pt-BR" both give "pt", and an empty
// locale gives "en". This is also a replaceable shared function.
std::function<QString()>& ServiceHistoryPageState::languageCode() {
  static std::function<QString()> code = [] {
    const QString locale = Translations::instance().locale();
    return locale.isEmpty() ? QStringLiteral("en") : locale.section('_', 0, 0).section('-', 0, 0);
  };
  return code;
}

ServiceHistoryPageState::ServiceHistoryPageState(QObject* parent) : QObject(parent) {}

// Coroutines still waiting hold their own copy of this flag; setting it to false is how they learn
// that the object is gone before they touch a member.
ServiceHistoryPageState::~ServiceHistoryPageState() {
  *life_ = false;
  QObject::disconnect(localeWatch_);
}

// Runs once; later calls do nothing. The scope and the opener's test must be set before
// languageChanged(), because that starts the first load, and load() gives up at once without a
// current account.
void ServiceHistoryPageState::start() {
  if (started_) return;
  started_ = true;
  AppActionEvents::screen("service_history");
  const auto scope = accountScopeInput_.value<services::ScopePtr>();
  // Without a scope from the opener, the page binds to the account in use now and keeps it, so a
  // later account switch makes the tests fail instead of mixing two accounts.
  consumerAccount_ = scope ? scope : MyAPI::captureAccountRequestScope();
  openerCurrent_ = isCurrentInput_.value<PageLiveness>().test;
  for (const auto& id : initiallyExpanded_) expanded_.insert(id);
  localeWatch_ = QObject::connect(&Translations::instance(), &Translations::localeChanged, this,
                                  [this] { languageChanged(); });
  languageChanged();
}

// On the first call language_ holds no value, so the comparison fails and the first load starts.
// Later a load follows only when the language part changes: going from "en_US" to "en_GB" does
// nothing. The listing is requested in a language, which is why a change needs a new request and
// not just a redraw.
void ServiceHistoryPageState::languageChanged() {
  const QString code = languageCode()();
  if (language_ == code) return;
  language_ = code;
  async::detach(load());
}

// Reads life_ through this, so code that resumes after a wait must check its own copy of the flag
// first, as listTest() does.
bool ServiceHistoryPageState::consumerCurrent() const {
  return *life_ && consumerAccount_ && consumerAccount_->isCurrentNativeSession() &&
         (!openerCurrent_ || openerCurrent_());
}

// Ties an action to the listing it was pressed on. shownToken_ moves only when a load succeeds, so
// a running or failed reload does not stop the action, but a new listing does.
std::function<bool()> ServiceHistoryPageState::listTest(const Token& shownToken) const {
  const auto life = life_;
  return [this, life, shownToken] { return *life && consumerCurrent() && shownToken_ == shownToken; };
}

NavigatorState* ServiceHistoryPageState::navigatorState() const {
  if (auto* state = qobject_cast<NavigatorState*>(navigator_)) return state;
  return qelNavigatorKey().currentState();
}

async::Task<> ServiceHistoryPageState::load() {
  const auto life = life_;
  // The token's address is its identity, and the copy held here keeps that address from being
  // reused. If a second load starts while this one waits, loadToken_ no longer matches and this
  // result is dropped, so the latest request wins even when replies arrive out of order.
  const Token token = std::make_shared<int>(0);
  loadToken_ = token;
  // Starting a load also withdraws a pending-order deletion that is still waiting for its
  // confirmation, since the token it compares with is gone.
  actionToken_.reset();
  const std::function<bool()> live = [this, life, token] {
    return *life && consumerCurrent() && loadToken_ == token;
  };
  if (!live()) co_return;
  // Counts started loads and started pending-order deletions together.
  ++attempts_;
  loading_ = true;
  Q_EMIT changed();
  auto reading = MyAPI::getServiceHistory(consumerAccount_, live, language_.value_or(QString()));
  const auto result = co_await std::move(reading);
  if (!live()) co_return;
  loading_ = false;
  if (!result.isSuccess() || !result.data) {
    // A list on screen stays as it was.
    if (!items_) failed_ = true;
    Q_EMIT changed();
    co_return;
  }
  items_ = *result.data;
  failed_ = false;
  // Set together with the new items, so a listTest() made for the previous listing fails from here
  // on.
  shownToken_ = token;
  Q_EMIT changed();
}

// Once a listing has arrived, even an empty one, the view stays "list" or "empty" through later
// reloads and failures. Before that, a retry after a failure still reads "error", because failed_
// is cleared only by a success.
QString ServiceHistoryPageState::view() const {
  if (!items_) return loading_ && !failed_ ? QStringLiteral("loading") : QStringLiteral("error");
  return items_->empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

// The pointer leads into items_ and dies when a load replaces them, so copy what is needed before
// a co_await. Null means no listing yet or an unknown id.
const models::ServiceHistoryItem* ServiceHistoryPageState::find(const QString& id) const {
  if (!items_) return nullptr;
  for (const auto& e : *items_)
    if (QString::fromStdString(e.id) == id) return &e;
  return nullptr;
}

// canDelete has three states, and a missing value is read differently by status: a suspended
// service may be deleted unless the server said no, a pending order only if it said yes. Other
// statuses are never deletable, and remove() relies on that.
bool ServiceHistoryPageState::deletable(const models::ServiceHistoryItem& e) const {
  if (busy(QString::fromStdString(e.id))) return false;
  if (e.status == "suspended") return e.canDelete != false;
  return e.status == "pending" && e.canDelete == true;
}

// Builds the whole card afresh from the entry, the open set and the busy set, so a change to any
// of these needs changed() to reach the screen.
QVariantMap ServiceHistoryPageState::card(const models::ServiceHistoryItem& e) const {
  const QString id = QString::fromStdString(e.id);
  const QString locale = serviceDateLocale();
  const auto place = models::ServicePlace::resolve(languageCode()().toStdString(), e.locationName,
                                                   e.country, e.flag);
  // Empty parts are left out, so no stray separators appear: no secondary place, label "Home" and
  // id 17 give "Home · VPN #17".
  QStringList subtitle;
  if (place.secondary && !place.secondary->empty())
    subtitle << QString::fromStdString(*place.secondary);
  if (!e.label.empty()) subtitle << QString::fromStdString(e.label);
  subtitle << "VPN #" + id;
  QVariantList cells;
  // A missing date adds no cell at all, so callers can pass optional dates without checking them.
  const auto cell = [&cells, &locale](const char* label, const std::optional<QDateTime>& date,
                                      quint32 color = 0) {
    if (!date) return;
    cells << QVariantMap{{"label", app::tr(QString::fromLatin1(label))},
                         {"value", formatServiceDate(*date, locale)},
                         {"color", color ? colorText(color) : QString()}};
  };
  const bool pending = e.status == "pending";
  // A pending order has not become a service yet, so its date is labelled as the order's creation
  // and the paid-until cell is skipped.
  cell(pending ? "service_order_created" : "service_date_added", e.dateAdded);
  if (!pending) {
    if (e.isForever())
      cells << QVariantMap{{"label", app::tr(QStringLiteral("service_date_paid_until"))},
                           {"value", app::tr(QStringLiteral("service_forever"))},
                           {"color", colorText(kGreen)}};
    else
      cell("service_date_paid_until", e.paidUntil);
  }
  cell("service_date_suspended", e.dateSuspended);
  if (e.status == "canceled") cell("service_date_canceled", e.dateCanceled);
  if (e.status == "suspended") cell("service_date_will_delete", e.restoreUntil, kOrange);
  const ServiceStatusChip chip = serviceStatusChip(e);
  QVariantList events;
  // Walks the events backwards, so the last one received stands first.
  for (auto it = e.events.rbegin(); it != e.events.rend(); ++it) {
    QString reason;
    if (it->reason)
      reason = serviceEndReasonText(it->reason).value_or(QString::fromStdString(*it->reason));
    events << QVariantMap{{"title", eventTitle(it->kind)},
                          {"time", formatServiceDateTime(it->at, locale)},
                          {"reason", reason},
                          {"color", colorText(eventColor(it->kind))}};
  }
  // Events reach the card only while it is open; the count is sent either way because the label of
  // a closed card shows it.
  const bool expanded = expanded_.contains(id);
  const bool canDelete = deletable(e);
  return {
      {"id", id},
      {"title", QString::fromStdString(place.title())},
      {"flagCode", QString::fromStdString(place.countryCode.value_or(""))},
      {"subtitle", subtitle.join(QStringLiteral(" · "))},
      {"status", QString::fromStdString(e.status)},
      {"chipText", app::tr(chip.key)},
      {"chipColor", colorText(chip.color)},
      {"cells", cells},
      {"reasonLine", e.status == "canceled" ? serviceEndReasonText(e.endReason).value_or(QString())
                                            : QString()},
      {"deleteLine", e.status == "suspended" && e.restoreUntil
                         ? app::tr(QStringLiteral("suspended_will_be_deleted"),
                                   {{"date", formatServiceDateTime(*e.restoreUntil, locale)}})
                         : QString()},
      {"payShown", e.payable() && !busy(id)},
      // A pending order's delete button stands only when the server said whether it may go.
      {"deleteShown", e.status == "suspended" || (pending && e.canDelete.has_value())},
      {"deleteEnabled", canDelete},
      {"deleteNote", e.status == "suspended" && !canDelete},
      {"renewShown", e.status == "suspended"},
      {"expanded", expanded},
      {"eventsLabel", expanded ? app::tr(QStringLiteral("service_events_hide"))
                               : app::tr(QStringLiteral("service_events_show"),
                                         {{"count", static_cast<int>(e.events.size())}})},
      {"events", expanded ? events : QVariantList()},
      {"eventCount", static_cast<int>(e.events.size())},
  };
}

// Table order is the order on the page, and a group without entries is left out. The groups test
// entries independently and nothing stops at the first match, so the tests must stay disjoint or a
// card would be listed twice.
QVariantList ServiceHistoryPageState::groups() const {
  QVariantList out;
  if (!items_) return out;
  struct Group {
    const char* key;
    std::function<bool(const models::ServiceHistoryItem&)> member;
    quint32 color;
  };
  const Group table[] = {
      {"service_history_group_suspended", [](const auto& e) { return e.status == "suspended"; },
       kOrange},
      {"service_history_group_active", [](const auto& e) { return e.isActive(); }, kGreen},
      {"service_history_group_pending", [](const auto& e) { return e.status == "pending"; }, kBlue},
      {"service_history_group_unknown", [](const auto& e) { return !e.hasKnownStatus(); }, kSlate},
      {"service_history_group_deleted", [](const auto& e) { return e.status == "canceled"; },
       kGrey},
  };
  for (const Group& g : table) {
    QVariantList entries;
    for (const auto& e : *items_)
      if (g.member(e)) entries << card(e);
    if (entries.isEmpty()) continue;
    out << QVariantMap{{"key", "service-history-group-" + QString::fromLatin1(g.key)},
                       {"title", app::tr(QString::fromLatin1(g.key))},
                       {"color", colorText(g.color)},
                       {"count", entries.size()},
                       {"entries", entries}};
  }
  return out;
}

// The set is keyed by id and not by entry, so open cards stay open when a reload replaces the
// items.
void ServiceHistoryPageState::toggle(const QString& id) {
  if (expanded_.contains(id))
    expanded_.remove(id);
  else
    expanded_.insert(id);
  Q_EMIT changed();
}

void ServiceHistoryPageState::renew(const QString& id) {
  async::detach(renewTask(id, shownToken_));
}

// Reloads once the opened page's task ends, whatever the outcome was, because this page gets no
// result from it. The reload is skipped if the account changed or a newer listing has already
// arrived.
async::Task<> ServiceHistoryPageState::renewTask(QString id, Token shownToken) {
  const auto live = listTest(shownToken);
  if (!live()) co_return;
  co_await ServiceRenewalAction::openPage(navigatorState(), id, consumerAccount_, false, live);
  if (live()) co_await load();
}

void ServiceHistoryPageState::pay(const QString& id) {
  async::detach(payTask(id, shownToken_));
}

async::Task<> ServiceHistoryPageState::payTask(QString id, Token shownToken) {
  const auto live = listTest(shownToken);
  const models::ServiceHistoryItem* entry = find(id);
  if (!live() || !entry || !entry->payable() || busy_.contains(id)) co_return;
  // Copied because entry points into items_, which a load may replace while the checkout is open.
  const models::PendingOrder order = *entry->pendingOrder;
  busy_.insert(id);
  Q_EMIT changed();
  const auto life = life_;
  // The exception is stored and rethrown at the end, because co_await is not allowed inside a
  // catch block and the busy mark and the reload must be handled on failure too.
  std::exception_ptr error;
  try {
    co_await openPendingOrder(navigatorState(), order, consumerAccount_, live);
  } catch (...) {
    error = std::current_exception();
  }
  if (!*life) co_return;
  busy_.remove(id);
  Q_EMIT changed();
  if (live()) co_await load();
  if (error) std::rethrow_exception(error);
}

// The button's state may be out of date by the time of the press, so the entry is looked up and
// checked again. Past that check only pending and suspended entries remain; the pending one has
// its own path, and the suspended one goes to the shared dialog, which gets afterDelete() as its
// follow-up.
void ServiceHistoryPageState::remove(const QString& id) {
  const models::ServiceHistoryItem* entry = find(id);
  if (!entry || !deletable(*entry)) return;
  if (entry->status == "pending") {
    async::detach(deletePendingTask(id, shownToken_));
    return;
  }
  const auto life = life_;
  async::detach(confirmDeleteStoppedVpn(
      dialogContext_.data(), id.toStdString(),
      [this, life]() -> async::Task<> {
        if (*life) co_await afterDelete();
      },
      consumerAccount_, listTest(shownToken_)));
}

// The order is marked busy before the question is asked, so a second press on the same order
// returns at once. The action token allows one live deletion at a time: if a deletion of 42 starts
// while the question for 41 is open, confirming 41 only frees its busy mark and sends nothing.
async::Task<> ServiceHistoryPageState::deletePendingTask(QString id, Token shownToken) {
  if (busy_.contains(id)) co_return;
  const Token action = std::make_shared<int>(0);
  actionToken_ = action;
  const auto life = life_;
  const std::function<bool()> current = [this, life, shownToken, action] {
    return *life && consumerCurrent() && shownToken_ == shownToken && actionToken_ == action;
  };
  if (!current()) co_return;
  ++attempts_;
  busy_.insert(id);
  Q_EMIT changed();
  // Every exit after the busy mark must go through this, or the card would keep its buttons
  // disabled. The mark is removed even when the account has changed; only the signal is held back
  // then.
  const auto release = [this, life, id, current] {
    if (!*life) return;
    busy_.remove(id);
    if (consumerCurrent()) Q_EMIT changed();
  };
  try {
    AppActionEvents::send("pending_order_hide_opened", {{"service_id", id.toStdString()}});
    auto asking = confirm()(dialogContext_.data(), id);
    const std::optional<bool> confirmed = co_await std::move(asking);
    // A dialog closed without an answer gives no value and counts as keeping the order, just like
    // a refusal.
    if (confirmed != true) {
      AppActionEvents::send("pending_order_hide_submitted",
                            {{"service_id", id.toStdString()}, {"kept", true}});
      release();
      co_return;
    }
    // The question can stay open for long, so the account, the listing and the token are checked
    // again right before the request that cannot be taken back.
    if (!current()) {
      release();
      co_return;
    }
    bool numeric = false;
    const qint64 serviceId = id.toLongLong(&numeric);
    // A failed conversion returns 0, so this stops a request for service 0; the throw passes
    // through the catch below, which frees the busy mark first.
    if (!numeric) throw std::invalid_argument("pending order id is not a number");
    auto cancelling =
        MyAPI::cancelSubscriptionService(serviceId, consumerAccount_, current, {}, {}, true);
    const auto result = co_await std::move(cancelling);
    nlohmann::ordered_json props{{"service_id", id.toStdString()}, {"ok", result.isSuccess()}};
    if (!result.isSuccess()) props["error"] = "status";
    // Sent before the page is tested again, so the outcome is recorded even if the listing has
    // moved on meanwhile.
    AppActionEvents::send("pending_order_hide_submitted", props);
    if (!consumerCurrent() || !current()) {
      release();
      co_return;
    }
    if (result.isSuccess())
      SnackBars::instance().show(app::tr(QStringLiteral("pending_order_deleted")),
                                 QStringLiteral("pending-order-deleted"),
                                 QStringLiteral("pending_order_deleted"), QStringLiteral("info"));
    else
      SnackBars::instance().show(result.message.value_or(QString()),
                                 QStringLiteral("pending-order-delete-failed"),
                                 QStringLiteral("pending_order_delete_failed"),
                                 QStringLiteral("error"));
    // Reloads after a refusal too, since the card may no longer match the server. The busy mark is
    // kept until the reload ends, so the old card cannot be pressed again in between.
    co_await afterDelete();
  } catch (...) {
    release();
    throw;
  }
  release();
}

// The refresh of the active services is detached, so this page's own reload does not wait for it.
async::Task<> ServiceHistoryPageState::afterDelete() {
  if (consumerCurrent())
    async::detach(services::ActiveServicesCacheService::instance().requestRefresh());
  if (*life_) co_await load();
}

}  // namespace tolvan::app
