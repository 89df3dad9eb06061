/*
 * Keeps one copy of the account's company lists and tells listeners when it changes. Timer ticks,
 * resumes, network returns, unknown services and account changes all lead through `refresh` to one
 * shared `load`, which fetches four lists together and replaces them only when all have arrived.
 * The account revision taken at the start of a load decides whether its result may still be
 * stored. Readers look up grants in the stored lists and send no request.
 */
#include "app/features/business/business_state.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/features/business/business_errors.h"
#include "app/features/business/company_json.h"
#include "app/services/api_backoff.h"
#include "app/services/app_action_events.h"
#include "app/services/app_lifecycle.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/utils/app_errors.h"
#include "platform/async/when_all.h"

namespace tolvan::app {

namespace {

using services::MyAPI;
using Json = BusinessState::Json;

// The order is fixed: `load` reads the replies by index, so 0 is organizations, 1 invitations, 2
// grants and 3 notifications. Another path also needs the sizes in `load` changed.
const char* const kListPaths[] = {"/organizations", "/me/invitations", "/me/vpn-grants",
                                  "/me/notifications"};

using company::field;

// Kept out of the load: g++ 12 cannot build braced lists of literals inside a coroutine.
void reportUnsupported(const std::exception_ptr& failure) {
  nlohmann::ordered_json props{{"section", "availability"}, {"reason", "unsupported"}};
  try {
    std::rethrow_exception(failure);
  } catch (const http::HttpError& e) {
    // Only an HTTP failure that carries a response adds a status; the event is sent either way.
    if (e.response()) props["status"] = e.response()->statusCode;
  } catch (...) {
  }
  services::AppActionEvents::send("business_error_shown", std::move(props));
}

QString textOfFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

Json readMark() {
  return Json{{"read", true}};
}

// Out of the coroutine: g++ 12 cannot build braced lists of literals inside one.
Json claimBody(const Json& id) {
  return Json{{"invitation_id", id}, {"consent", true}};
}

// Posts `fn` to the application's event loop, so a listener or timer callback returns before the
// work begins.
void later(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace

BusinessState& BusinessState::instance() {
  static BusinessState state;
  return state;
}

BusinessState::BusinessState() : clock(services::StoreClock::system()) {
  lifecycle = []() -> std::optional<std::string> {
    const std::string state = services::AppLifecycle::instance().state().value();
    if (state.empty()) return std::nullopt;
    return state;
  };
  // Neither listener is removed; they may capture `this` because the only instance is a
  // function-local static.
  MyAPI::accountRevision().addListener([this](int) { accountChanged(); });
  services::ApiBackoff::instance().revision.addListener([this](int) { networkBack(); });
}

// A missing or null `items` gives an empty list, and entries that are not objects are dropped:
// `{"items": [{"id": 1}, 7]}` yields one item.
BusinessState::Items BusinessState::itemsOf(const Json& reply) {
  Items out;
  const Json* items = field(reply, "items");
  if (!items || items->is_null()) return out;
  if (!items->is_array()) throw FormatException("Company list is not a list");
  for (const auto& item : *items)
    if (item.is_object()) out.push_back(item);
  return out;
}

bool BusinessState::inFront() const {
  const std::optional<std::string> state = lifecycle ? lifecycle() : std::nullopt;
  return !state || *state == "resumed";
}

// Both counts are set before `changes` is raised, so its listeners read counts that match the
// lists.
void BusinessState::notify() {
  pendingInvitations.setValue(static_cast<int>(invitations_.size()));
  int unread = 0;
  for (const auto& n : notifications_) {
    // The unchecked dereference relies on `load` storing only notifications whose `data` is an
    // object.
    const Json* read = field(*field(n, "data"), "read");
    // Anything but a boolean true counts as unread: with `read` true, the string "true" and no
    // `read` at all, three notifications give 2.
    unread += !(read && read->is_boolean() && read->get<bool>());
  }
  unreadReplies.setValue(unread);
  changes.setValue(changes.value() + 1);
}

async::Task<std::monostate> BusinessState::load() {
  // Taken before the first suspension. If it differs afterwards, `accountChanged` has already
  // reset the flags and `inFlight_`, which may by then belong to a newer load.
  const int revision = MyAPI::accountRevision().value();
  std::unique_ptr<services::NoticeOrigin> origin(services::NoticeOrigin::capture());
  const int generation = ++loadGeneration_;
  loading_ = true;
  notify();
  std::exception_ptr failure;
  std::vector<Items> lists(4);
  try {
    std::vector<async::Task<Json>> requests;
    for (const char* path : kListPaths) requests.push_back(MyAPI::businessRequest(path));
    auto replies = co_await async::whenAll(std::move(requests));
    // Parsing stays inside the try and fills local lists, so one malformed reply fails the whole
    // load without leaving a mix of old and new data.
    for (int i = 0; i < 4; ++i) lists[i] = itemsOf(replies[i]);
  } catch (...) {
    failure = std::current_exception();
  }
  // A load of an earlier account leaves the state alone.
  if (MyAPI::accountRevision().value() != revision) co_return std::monostate{};
  if (!failure) {
    lastLoadedAt_ = clock->now();
    organizations_ = std::move(lists[0]);
    invitations_ = std::move(lists[1]);
    vpnGrants_ = std::move(lists[2]);
    // Notifications without an object in `data` are dropped here, as `notify` depends on it.
    notifications_.clear();
    for (auto& n : lists[3])
      if (const Json* data = field(n, "data"); data && data->is_object())
        notifications_.push_back(std::move(n));
    unsupported_ = false;
    loaded_ = true;
    available_ = true;
    error_.reset();
    errorOrigin_.reset();
  } else {
    // An ordinary failure keeps the previous lists and `available_`, so screens can go on showing
    // them beside the error. Only an unsupported server empties them and stops the timer.
    loaded_ = false;
    unsupported_ = BusinessErrors::isUnsupported(failure);
    if (unsupported_) {
      available_ = false;
      organizations_.clear();
      invitations_.clear();
      vpnGrants_.clear();
      notifications_.clear();
      stop();
      // Reported once per account revision, however often the load is repeated.
      if (revision != unsupportedReportedRevision_) {
        unsupportedReportedRevision_ = revision;
        reportUnsupported(failure);
      }
    }
    error_ = textOfFailure(failure);
    errorOrigin_ = std::move(origin);
    errorGeneration_ = generation;
  }
  loading_ = false;
  // Cleared before `notify`, so a listener that asks for a refresh starts a new load instead of
  // joining this one, which is about to end.
  inFlight_ = {};
  notify();
  co_return std::monostate{};
}

SharedTask<std::monostate> BusinessState::refreshShared() {
  if (inFlight_.valid() && !inFlight_.isDone()) return inFlight_;
  SharedTask<std::monostate> run(load());
  // A load that ended before it was stored is not in flight.
  inFlight_ = run.isDone() ? SharedTask<std::monostate>() : run;
  return run;
}

async::Task<> BusinessState::refresh() {
  co_await refreshShared().get();
}

// A running load may have read the lists before the change, so joining it alone could show old
// data.
async::Task<> BusinessState::refreshAfterChange() {
  if (inFlight_.valid() && !inFlight_.isDone()) co_await inFlight_.get();
  co_await refresh();
}

void BusinessState::queueRefresh() {
  later([this] { async::detach(refresh()); });
}

void BusinessState::backgroundRefresh() {
  later([this] { async::detach(services::ClientDiagnostics::background([this] { return refresh(); })); });
}

void BusinessState::start() {
  started_ = true;
  // A repeated start keeps the existing timer, so there are never two chains of ticks.
  if (!timer_) armTick();
  if (MyAPI::auth()) queueRefresh();
}

void BusinessState::armTick() {
  timer_ = clock->schedule(std::chrono::seconds(kRefreshSeconds), [this] {
    // The fired id is forgotten first, then the next tick is armed, so `stop` cancels the pending
    // timer and not a spent one.
    timer_.reset();
    armTick();
    tick();
  });
}

void BusinessState::stop() {
  if (timer_) clock->cancel(*timer_);
  timer_.reset();
}

void BusinessState::tick() {
  // Without an organization or a grant the tick reads nothing, but the timer keeps running for
  // when one appears.
  if (MyAPI::auth() && hasCompany() && inFront() && services::ApiBackoff::instance().allow())
    backgroundRefresh();
}

void BusinessState::networkBack() {
  if (started_ && MyAPI::auth() && hasCompany() && inFront()) backgroundRefresh();
}

// With a company, a load 299 s old is kept and one 300 s old is read again; without one the limit
// is 21600 s, six hours. No successful load yet means read now.
bool BusinessState::resumeReads(bool hasCompany, std::optional<QDateTime> lastLoadedAt,
                                QDateTime now) {
  if (!lastLoadedAt) return true;
  const qint64 limit = hasCompany ? kRefreshSeconds : kIdleResumeSeconds;
  return lastLoadedAt->secsTo(now) >= limit;
}

void BusinessState::resumed() {
  if (!started_ || !MyAPI::auth() || unsupported_) return;
  // `lastLoadedAt_` moves only on success, so a failed load does not postpone the next read on
  // resume.
  if (resumeReads(hasCompany(), lastLoadedAt_, clock->now())) backgroundRefresh();
}

void BusinessState::corporateServicesSeen(const std::vector<std::string>& serviceIds) {
  if (!started_ || !MyAPI::auth() || unsupported_) return;
  std::vector<std::string> fresh;
  for (const auto& id : serviceIds)
    if (!organizationForService(id) && !seenCorporateServices_.contains(id)) fresh.push_back(id);
  if (fresh.empty()) return;
  // Remembered before the refresh, so an id that still has no grant afterwards does not start
  // another one each time the list is seen. An account change forgets them.
  seenCorporateServices_.insert(fresh.begin(), fresh.end());
  backgroundRefresh();
}

void BusinessState::accountChanged() {
  organizations_.clear();
  invitations_.clear();
  vpnGrants_.clear();
  notifications_.clear();
  loaded_ = unsupported_ = available_ = false;
  loading_ = false;
  error_.reset();
  errorOrigin_.reset();
  // Dropping the old load lets the queued refresh start its own instead of waiting for the earlier
  // account's reply.
  inFlight_ = {};
  lastLoadedAt_.reset();
  seenCorporateServices_.clear();
  if (!MyAPI::auth()) stop();
  notify();
  if (started_ && MyAPI::auth()) queueRefresh();
}

// Returns the first grant whose `vpn.data.service_id` equals the id as text. The pointer leads
// into `vpnGrants_` and is valid only until that list changes.
const Json* BusinessState::coveringGrant(const std::string& serviceId) const {
  for (const auto& grant : vpnGrants_) {
    const Json* vpn = field(grant, "vpn");
    const Json* data = vpn ? field(*vpn, "data") : nullptr;
    if (!data || !data->is_object()) continue;
    const Json* id = field(*data, "service_id");
    if (id && !id->is_null() && company::text(id).toStdString() == serviceId) return &grant;
  }
  return nullptr;
}

std::optional<std::string> BusinessState::organizationForService(const std::string& id) const {
  if (const Json* grant = coveringGrant(id)) return company::textAt(*grant, "organization_id").toStdString();
  return std::nullopt;
}

std::optional<QString> BusinessState::companyForService(const std::string& id) const {
  if (const Json* grant = coveringGrant(id))
    return company::textAt(*grant, "company_name");
  return std::nullopt;
}

std::optional<models::SpeedLimitValue> BusinessState::speedLimitForService(
    const std::string& id) const {
  if (const Json* grant = coveringGrant(id)) return speedLimitOfGrant(*grant);
  return std::nullopt;
}

// The first candidate that parses wins, from the grant's own `speed_limit` down to the VPN's
// `effective_speed_limit`. One that is present but does not parse is passed over, so a bad
// `speed_limit` still lets `effective` answer.
std::optional<models::SpeedLimitValue> BusinessState::speedLimitOfGrant(const Json& grant) {
  const Json* vpn = field(grant, "vpn");
  const Json* vpnData = vpn ? field(*vpn, "data") : nullptr;
  const Json* candidates[] = {field(grant, "speed_limit"), field(grant, "effective"),
                              vpn ? field(*vpn, "speed_limit") : nullptr,
                              vpnData ? field(*vpnData, "effective_speed_limit") : nullptr};
  for (const Json* c : candidates) {
    if (!c) continue;
    if (auto limit = models::SpeedLimitValue::tryParse(models::Json(*c))) return limit;
  }
  return std::nullopt;
}

// One successful load is enough to show the entry, even with all lists empty; a later ordinary
// failure does not hide it.
bool BusinessState::entryVisible() const {
  return !unsupported_ &&
         (available_ || !vpnGrants_.empty() || !organizations_.empty() || !invitations_.empty());
}

// The stored item is not edited; the unread count follows from the reload. If the request throws,
// the reload is skipped and the caller gets the exception.
async::Task<> BusinessState::markReplyRead(QString notificationId) {
  co_await MyAPI::businessRequest(
      MyAPI::businessPath(QStringLiteral("/me/notifications/"), notificationId),
      QStringLiteral("PATCH"), readMark());
  co_await refreshAfterChange();
}

// Any action other than "accept" declines. Accepting sends the id unchanged in the body, declining
// puts its text in the path.
async::Task<> BusinessState::answerInvitation(Json id, std::string action) {
  if (action == "accept") {
    auto claim = MyAPI::businessRequest(QStringLiteral("/me/invitations/claim"),
                                        QStringLiteral("POST"), claimBody(id));
    co_await std::move(claim);
    co_return;
  }
  auto decline = MyAPI::businessRequest(
      MyAPI::businessPath(QStringLiteral("/me/invitations/"), company::text(&id),
                          QStringLiteral("/decline")),
      QStringLiteral("POST"), Json::object());
  co_await std::move(decline);
}

void BusinessState::resetForTesting() {
  // Must come before `clock` is replaced, because the timer id belongs to the clock that scheduled
  // it.
  stop();
  organizations_.clear();
  invitations_.clear();
  vpnGrants_.clear();
  notifications_.clear();
  loaded_ = unsupported_ = available_ = loading_ = started_ = false;
  unsupportedReportedRevision_ = -1;
  error_.reset();
  errorOrigin_.reset();
  inFlight_ = {};
  lastLoadedAt_.reset();
  seenCorporateServices_.clear();
  clock = services::StoreClock::system();
  notify();
}

}  // namespace tolvan::app
