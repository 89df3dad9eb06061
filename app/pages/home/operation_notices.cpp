/*
 * Turns a service record into the texts of its running operation and keeps them current.
 * setService stores the inputs, refresh derives the activity and timing line from the record and
 * the clock, and the getters read that stored state. A tick that renews itself calls refresh, so
 * remaining and late times move without new input. Support messages take a separate path: the
 * assistant or mail, and on a TV the bot link first with mail as the fallback.
 */
#include "app/pages/home/operation_notices.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QUrlQuery>

#include "app/localization/country_names.h"
#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/services/api_deployment.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/outbound_links.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/tv_device.h"
#include "platform/sys/private_file.h"

namespace tolvan::app {

using models::ServiceOperationKind;
using models::VpnActivity;
using std::chrono::microseconds;

// Reads the clock on each call, so the same record can give another activity later.
std::optional<VpnActivity> vpnActivityOf(const models::ActiveService& service) {
  return VpnActivity::of(service, vpn::VPNProtocolFactory::hasAnyConfiguredProtocol(service),
                         HomeNoticeClock::current());
}

std::string serviceCityName(const models::ActiveService& service, const std::string& lang) {
  std::vector<localization::CatalogName> names;
  for (const auto& n : service.cityNames) names.emplace_back(n.lang, n.name);
  return localization::localizedCatalogName(names, lang).value_or("");
}

std::string servicePlaceName(const models::ActiveService& service, const std::string& lang) {
  std::string city = serviceCityName(service, lang);
  return city.empty() ? service.location : city;
}

// A negative wait counts as zero. For 1530 minutes, hours is 25 and days is 1, which leaves 1
// hour: the text shows one day and one hour, and the 30 minutes are dropped because a day has been
// reached.
QString formatProvisioningWait(microseconds wait) {
  const long long totalMinutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::max(wait, microseconds(0))).count();
  const long long hours = totalMinutes / 60;
  const long long days = hours / 24;
  const QString d = app::tr(QStringLiteral("vpn_provisioning_days_short"));
  const QString h = app::tr(QStringLiteral("sharing_hours_short"));
  const QString m = app::tr(QStringLiteral("sharing_minutes_short"));
  const auto part = [](long long n, const QString& unit) {
    return QString::number(n) + QLatin1Char(' ') + unit;
  };
  if (days >= 1) {
    const long long restHours = hours - days * 24;
    return restHours == 0 ? part(days, d) : part(days, d) + QLatin1Char(' ') + part(restHours, h);
  }
  if (hours >= 1) {
    const long long restMinutes = totalMinutes - hours * 60;
    return restMinutes == 0 ? part(hours, h)
                            : part(hours, h) + QLatin1Char(' ') + part(restMinutes, m);
  }
  return part(totalMinutes, m);
}

// While provisioning, only a reinstall keeps its own title; a restart, for example, is shown as
// provisioning.
std::string operationTitleKey(const VpnActivity& a) {
  if (a.provisioning)
    return a.kind == ServiceOperationKind::reinstall ? "op_title_reinstall"
                                                     : "op_title_provisioning";
  switch (a.kind) {
    case ServiceOperationKind::restart:
      return "op_title_restart";
    case ServiceOperationKind::redeploy:
      return "op_title_redeploy";
    case ServiceOperationKind::reinstall:
      return "op_title_reinstall";
    case ServiceOperationKind::changeLocation:
      return "op_title_change_location";
    case ServiceOperationKind::changeIp:
      return "op_title_change_ip";
    case ServiceOperationKind::other:
      break;
  }
  return "op_title_other";
}

// An activity without an operation record takes the message key of a default-constructed
// operation, so there is a key in either case.
std::string operationDetailKey(const VpnActivity& a) {
  if (a.provisioning) return "op_provisioning_detail";
  return a.operation ? a.operation->messageKey() : models::ServiceOperation{}.messageKey();
}

// Remaining time wins. The later cases print the elapsed time and so need it to be known. The
// result is also empty when an expected time is set but nothing remains to show and the activity
// is not late.
std::optional<QString> operationTimingLine(const VpnActivity& a) {
  const auto positional = [](const char* key, microseconds wait) {
    return app::tr(QString::fromLatin1(key), {{QStringLiteral("0"), formatProvisioningWait(wait)}});
  };
  if (auto left = a.remaining()) return positional("op_remaining", *left);
  if (!a.elapsed) return std::nullopt;
  if (a.late())
    return positional(a.provisioning && a.expected.count() > 0 ? "op_provisioning_late" : "op_late",
                      *a.elapsed);
  if (a.expected.count() == 0)
    return app::tr(QStringLiteral("vpn_provisioning_elapsed"),
                   {{QStringLiteral("time"), formatProvisioningWait(*a.elapsed)}});
  return std::nullopt;
}

// Provisioning is tested first, so a late reinstall that is still provisioning gives the
// provisioning reason although its title is the reinstall one. Otherwise the kind in the operation
// record goes before the activity's own.
std::string lateOperationReason(const VpnActivity& a) {
  if (a.provisioning) return "operation_provisioning_late";
  const ServiceOperationKind kind = a.operation ? a.operation->kind : a.kind;
  return std::string("operation_") + models::serviceOperationKindWire(kind) + "_late";
}

// Empty optionals compare equal, so two records of one service with neither operation nor
// provisioning count as the same episode. The closing has_value comparison is needed because
// startedOf is empty both without provisioning and for provisioning that has no start time.
bool sameOperationEpisode(const models::ActiveService& before, const models::ActiveService& after) {
  const auto kindOf = [](const models::ActiveService& s) {
    return s.operation ? std::optional(s.operation->kind) : std::nullopt;
  };
  const auto sinceOf = [](const models::ActiveService& s) {
    return s.operation ? s.operation->since : std::nullopt;
  };
  const auto startedOf = [](const models::ActiveService& s) {
    return s.provisioning ? s.provisioning->startedAt : std::nullopt;
  };
  return before.id == after.id && kindOf(before) == kindOf(after) &&
         sinceOf(before) == sinceOf(after) && startedOf(before) == startedOf(after) &&
         before.provisioning.has_value() == after.provisioning.has_value();
}

QString provisioningSupportMessage(const std::string& serviceId, microseconds wait) {
  return app::tr(QStringLiteral("vpn_provisioning_support_message"),
                 {{QStringLiteral("service"), QString::fromStdString(serviceId)},
                  {QStringLiteral("wait"), formatProvisioningWait(wait)}});
}

QUrl supportMailLink(const QString& address, const QString& subject, const QString& body) {
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(address);
  QUrlQuery query;
  // Every character that has a meaning in the query is encoded, so "&", "="
  // and line breaks in the texts stay inside their own values.
  const auto value = [](const QString& text) {
    // Percent-encoded output is plain ASCII, so the Latin-1 conversion loses nothing, whatever
    // script the text uses.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
  };
  query.addQueryItem(QStringLiteral("subject"), value(subject));
  query.addQueryItem(QStringLiteral("body"), value(body));
  url.setQuery(query);
  return url;
}

// setQuery replaces a query that botUrl already carries. The text is encoded first: "a&b" travels
// as text=a%26b and stays one value.
QUrl supportBotLink(const QString& botUrl, const QString& text) {
  QUrl url(botUrl);
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("text"), QString::fromLatin1(QUrl::toPercentEncoding(text)));
  url.setQuery(query);
  return url;
}

namespace {

// Does nothing when the deployment has no support address. A std::exception ends in the log, so
// callers get no sign of the failure.
void openSupportMail(const QString& message) {
  const auto& deployment = services::ApiDeployment::current();
  if (deployment.supportEmail.isEmpty()) return;
  try {
    const QUrl mail =
        supportMailLink(deployment.supportEmail, app::tr(QStringLiteral("support")), message);
    if (SupportRoutes::openMail)
      SupportRoutes::openMail(mail);
    else {
      // Declared before openUrl so that it is still alive during that call.
      const sys::UserUmaskScope userUmask;  // the mail program it may start is the user's
      QDesktopServices::openUrl(mail);
    }
  } catch (const std::exception& e) {
    qDebug("\u26A0\uFE0F [PROVISIONING] Mail support link failed: %s", e.what());
  }
}

}  // namespace

void openSupportDraft(const QString& message) {
  // Without the assistant the message still reaches support, by mail.
  if (SupportRoutes::openAssistantWithDraft)
    SupportRoutes::openAssistantWithDraft(message);
  else
    openSupportMail(message);
}

// Takes the message by value because the coroutine can suspend, and a reference could outlive the
// caller's string by the time the mail fallback needs it.
async::Task<> contactSupportWith(QString message) {
  if (!services::TvDevice::isTv()) {
    openSupportDraft(message);
    co_return;
  }
  const auto& deployment = services::ApiDeployment::current();
  try {
    // An empty bot address skips the launch altogether. Only a launch that returns true ends here;
    // a false result or a std::exception goes on to mail.
    if (const bool met =
            !deployment.supportBotUrl.isEmpty() &&
            co_await launchUrl(
                supportBotLink(deployment.supportBotUrl, message).toString(QUrl::FullyEncoded));
        met)
      co_return;
  } catch (const std::exception& e) {
    qDebug("\u26A0\uFE0F [PROVISIONING] Telegram support link failed: %s", e.what());
  }
  openSupportMail(message);
}

// --- OperationNotice

OperationNotice::OperationNotice(QObject* parent) : QObject(parent) {}
// Pending ticks hold just a weak pointer to life_, so once the object is gone they find it expired
// and return before touching any member.
OperationNotice::~OperationNotice() {
  *life_ = false;
}

void OperationNotice::setService(const models::ActiveService& service,
                                 std::optional<int> accountRevision,
                                 std::optional<QString> accountOwner) {
  // Compared before the fields below are overwritten. After clear() there is no earlier record, so
  // even an unchanged service opens a new episode, and with it a new noticeKey.
  const bool sameEpisode = service_ && revision_ == accountRevision && owner_ == accountOwner &&
                           sameOperationEpisode(*service_, service);
  if (!sameEpisode) ++episode_;
  service_ = service;
  revision_ = accountRevision;
  owner_ = std::move(accountOwner);
  refresh();
  scheduleTick();
}

// Raising the generation makes a tick that is already scheduled do nothing when it fires, and
// freeing tickPending_ lets the next setService schedule its own. episode_ is kept, so its numbers
// go on rising and do not repeat.
void OperationNotice::clear() {
  if (!service_) return;
  service_.reset();
  ++tickGeneration_;
  tickPending_ = false;
  refresh();
}

// Without a service both cached values become empty. changed() is emitted even when the texts come
// out the same.
void OperationNotice::refresh() {
  activity_ = service_ ? vpnActivityOf(*service_) : std::nullopt;
  timing_ = activity_ ? operationTimingLine(*activity_) : std::nullopt;
  Q_EMIT changed();
}

// At most one live tick is pending, so repeated setService calls do not pile up timers.
void OperationNotice::scheduleTick() {
  if (tickPending_) return;
  tickPending_ = true;
  const int generation = tickGeneration_;
  std::weak_ptr<bool> alive = life_;
  MyVPN::clock().after(tickInterval, [this, alive, generation] {
    // The expiry test has to come first, because tickGeneration_ may be read only while the object
    // exists.
    if (alive.expired() || generation != tickGeneration_) return;
    // Cleared before scheduleTick, which would otherwise return at once and end the ticking.
    tickPending_ = false;
    refresh();
    scheduleTick();
  });
}

QString OperationNotice::title() const {
  if (!activity_) return {};
  QString text = app::tr(QString::fromStdString(operationTitleKey(*activity_)));
  if (service_) {
    const std::string place =
        servicePlaceName(*service_, Translations::instance().locale().toStdString());
    // An unknown place adds no separator, so the title never ends in a dangling dot.
    if (!place.empty()) text += QStringLiteral(" · ") + QString::fromStdString(place);
  }
  return text;
}

QString OperationNotice::detail() const {
  return activity_ ? app::tr(QString::fromStdString(operationDetailKey(*activity_))) : QString();
}

// Only a time marked UTC is converted to the device's zone; another is formatted from its epoch
// value without a shift. Two hours ahead of UTC, a value that reads 10:00 in UTC shows as 12:00
// when marked and as 10:00 when not.
QString OperationNotice::startedAt() const {
  if (!activity_ || !activity_->operation || !activity_->operation->since) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      activity_->operation->since->sinceEpoch())
                      .count();
  const QDateTime local = activity_->operation->since->isUtc()
                              ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime()
                              : QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  return QLocale(Translations::instance().locale()).toString(local.time(), QStringLiteral("HH:mm"));
}

// Either part can be missing; joining a list puts the separator only between two parts that are
// present.
QString OperationNotice::panelStatus() const {
  QStringList parts;
  if (timing_) parts << *timing_;
  if (const QString at = startedAt(); !at.isEmpty())
    parts << app::tr(QStringLiteral("op_started_at"), {{QStringLiteral("0"), at}});
  return parts.join(QStringLiteral(" · "));
}

// Both the revision and the owner of the current token must match, so lateness loaded under one
// account is not reported under another. An unknown revision or an empty owner gives false.
bool OperationNotice::reportLate() const {
  if (!late() || !revision_ || !owner_ || owner_->isEmpty()) return false;
  return services::MyAPI::accountRevision().value() == *revision_ &&
         services::MyAPI::accessTokenOwner(services::MyAPI::accessToken) == *owner_;
}

void OperationNotice::askSupport() {
  if (!service_ || !activity_) return;
  // When the elapsed time is unknown, the message names the expected duration.
  const microseconds wait = activity_->elapsed.value_or(activity_->expected);
  openSupportDraft(provisioningSupportMessage(service_->id, wait));
}

}  // namespace tolvan::app
