// The connection check opened from the home screen: one session per
// opening, the inputs the check page gets about the selection, and the
// page's callbacks, which act only while their session still holds.

#include <QQmlEngine>

#include "app/localization/translations.h"
#include "app/pages/connection_check/connection_check_page.h"
#include "app/pages/home/home_autofix.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/home/operation_notices.h"
#include "app/services/connection_check.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"

namespace tolvan::app {

using home::q;
using services::MyAPI;
using vpn::VPNProtocolType;

namespace {

// Runs a connection check against a frozen picture of the home screen. openConnectionCheck stores
// the account scope, selection, protocol, opening number and connect intent in a session, and
// pushConnectionCheckPage hands the page callbacks that carry it. Each callback tests the life
// token first and then compares the session with the present state, so a late answer does not act
// on another selection. There are two strengths of test: connectionCheckSessionCurrent, and
// connectionCheckCurrent, which also demands an unchanged intent. Selections are compared as whole
// records, so a refresh that alters one JSON field already counts as a change.
bool sameSelection(const std::optional<models::ActiveService>& a,
                   const std::optional<models::ActiveService>& b) {
  if (a.has_value() != b.has_value()) return false;
  // The same record: the id and everything it carries.
  return !a || (a->id == b->id && a->toJson() == b->toJson());
}

}  // namespace

// Raising the counter makes every earlier session stale: after openings 3 and 4, callbacks of 3 no
// longer match. The session is filled before the page is pushed and is read as const from then on.
std::shared_ptr<const ConnectionCheckSession> HomePageState::openConnectionCheck() {
  auto session = std::make_shared<ConnectionCheckSession>();
  session->scope = MyAPI::captureAccountRequestScope();
  session->service = selectedService_;
  session->protocol = selectedProtocol_;
  session->number = ++connectionCheckSeq_;
  session->intent = MyVPN::intentRevision;
  openedConnectionCheck_ = session;
  async::detach(pushConnectionCheckPage(session));
  return session;
}

namespace {

async::Task<vpn::ConnectionStatus> liveStatus() {
  return MyVPN::status();
}

async::Task<bool> coreRoutesCaptured() {
  const std::optional<bool> captured = co_await orvix::OrvixVPNProtocol::routesCaptured();
  // Unknown is no answer: the check then leaves the routes out.
  if (!captured) throw std::runtime_error("route state unknown");
  co_return *captured;
}

async::Task<services::TunnelAdapterState> coreAdapterState() {
  return orvix::OrvixVPNProtocol::tunnelAdapterState();
}

}  // namespace

async::Task<> HomePageState::pushConnectionCheckPage(
    std::shared_ptr<const ConnectionCheckSession> session) {
  auto life = life_;
  ConnectionCheckInputs in = connectionCheckInputs(*session);
  // Read before in.check is moved away below. The route and adapter probes apply to Orvix alone,
  // and other protocols get nullptr in their place.
  const bool core = in.check.usingOrvix;
  ConnectionCheckPageInputs page;
  page.probes = services::ConnectionCheck::liveProbes(
      liveStatus, core ? std::function<async::Task<bool>()>(coreRoutesCaptured) : nullptr,
      [this, life, session] {
        // Throws when home is gone, so the probe counts as failed instead of returning an answer
        // about a page that no longer exists.
        if (!*life) throw services::StateError("Home page closed");
        return connectionCheckSplitProbe(session);
      },
      core ? std::function<async::Task<services::TunnelAdapterState>()>(coreAdapterState)
           : nullptr);
  page.protocol = std::move(in.protocol);
  page.serviceId = std::move(in.serviceId);
  page.check = std::move(in.check);
  // Set after the move, because assigning in.check to page.check would overwrite it.
  page.check.readConnectResult = [this, life, session]() -> std::optional<vpn::ConnectResult> {
    if (!*life) return std::nullopt;
    return connectionCheckConnectResult(*session);
  };
  page.onAdvice = [this, life, session](ConnectionCheckAdvice advice) {
    if (*life) async::detach(connectionCheckAdvice(session, advice));
  };
  // Left unset when autofix does not apply, which is how the page can tell that it has nothing to
  // offer there.
  if (in.autofixOffered)
    page.onAutofix = [this, life, session] {
      if (*life) connectionCheckAutofix(*session);
    };
  page.onSendToSupport = [this, life, session](QString report) {
    if (*life) connectionCheckSupport(*session, report);
  };
  // Pops by route name and does not touch this, so it needs no life test.
  page.close = [] { home::popRouteNamed(home::kConnectionCheckRoute); };
  auto model = std::make_shared<ConnectionCheckPageModel>(std::move(page));
  // The model belongs to this coroutine until the route closes; C++ ownership keeps the QML engine
  // from deleting it too.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec spec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ConnectionCheckPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  // The check starts before the page is pushed, so its first steps do not wait for the route to
  // open.
  model->run();
  try {
    co_await pushRoute(home::kConnectionCheckRoute, std::move(spec));
  } catch (const std::exception& e) {
    home::trace(q(std::string("connection check: the page did not open: ") + e.what()));
  }
}

// Describes the session's service and protocol, not the current selection. Only the list of
// offered protocols is read from the page as it is now. Without a service the id and location are
// empty strings.
ConnectionCheckInputs HomePageState::connectionCheckInputs(
    const ConnectionCheckSession& session) const {
  ConnectionCheckInputs in;
  const auto& service = session.service;
  const auto protocols = availableProtocols();
  services::ConnectionCheckOptions& check = in.check;
  check.orvixOffered = std::find(protocols.begin(), protocols.end(),
                                 VPNProtocolType::tolvanOrvix) != protocols.end();
  check.usingOrvix = session.protocol == VPNProtocolType::tolvanOrvix;
  check.relayEnabled = service && service->relayEnabled;
  check.vpnSelected = service.has_value();
  // Only a shared service rules out a change of location; with nothing selected it is still
  // offered.
  check.locationChangeOffered = !service || service->vpnTier != "shared";
  check.location = service ? service->location : std::string();
  if (service) {
    for (const auto& address : {service->ipv4, service->ipv6}) {
      // Blank addresses are skipped, so an empty entry does not become an expected exit. An IPv4
      // with spaces around it and an IPv6 of spaces only leave one trimmed entry.
      const QString trimmed = address ? q(*address).trimmed() : QString();
      if (!trimmed.isEmpty()) check.expectedExitIps.push_back(trimmed.toStdString());
    }
  }
  // Autofix needs a service of the user's own: guest, external and shared ones are left out, and
  // so is an empty selection.
  in.autofixOffered =
      service && !service->isGuest() && !service->isExternal() && service->vpnTier != "shared";
  in.protocol = vpn::valueName(session.protocol);
  in.serviceId = service ? service->id : std::string();
  return in;
}

// Holds while the page is mounted, the account session is the same, no newer check was opened, and
// selection and protocol are unchanged. The intent is left out, so a connect or disconnect alone
// does not end the session.
bool HomePageState::connectionCheckSessionCurrent(const ConnectionCheckSession& session) const {
  return mounted() && session.scope && session.scope->isCurrentNativeSession() &&
         connectionCheckSeq_ == session.number &&
         sameSelection(selectedService_, session.service) && selectedProtocol_ == session.protocol;
}

// Adds the intent for results that describe one connect attempt: if the session began at intent 8
// and the user reconnects, 9 no longer matches.
bool HomePageState::connectionCheckCurrent(const ConnectionCheckSession& session) const {
  return connectionCheckSessionCurrent(session) && MyVPN::intentRevision == session.intent;
}

// A stale session gives no result, so the outcome of a newer attempt is not shown as this check's.
std::optional<vpn::ConnectResult> HomePageState::connectionCheckConnectResult(
    const ConnectionCheckSession& session) const {
  if (!connectionCheckCurrent(session)) return std::nullopt;
  return MyVPN::connectionCheckResultFor(session.service ? session.service->id : std::string(),
                                         session.protocol);
}

// Reconnect has a looser test than the other advice: it compares the service by id only. A refresh
// that changes another field of the same service therefore still lets the reconnect through, while
// it stops any other advice.
async::Task<> HomePageState::connectionCheckAdvice(
    std::shared_ptr<const ConnectionCheckSession> session, ConnectionCheckAdvice advice) {
  if (advice == ConnectionCheckAdvice::reconnect) {
    // The check itself may have connected: the intent is not tested.
    const bool isMounted = mounted();
    const bool scope = session->scope && session->scope->isCurrentNativeSession();
    const bool check = connectionCheckSeq_ == session->number;
    // Two empty selections match. The first comparison must come first: it ensures that
    // session->service holds a value before its id is read.
    const bool vpn = selectedService_.has_value() == session->service.has_value() &&
                     (!selectedService_ || selectedService_->id == session->service->id);
    const bool protocol = selectedProtocol_ == session->protocol;
    // The parts are tested separately so that the trace can name the one that refused the
    // reconnect. Other advice is dropped without a trace.
    if (!(isMounted && scope && check && vpn && protocol)) {
      const auto word = [](bool b) { return QString::fromLatin1(b ? "true" : "false"); };
      home::trace(QStringLiteral("check reconnect: refused, mounted=") + word(isMounted) +
                  " session=" + word(scope) + " check=" + word(check) + " vpn=" + word(vpn) +
                  " protocol=" + word(protocol));
      co_return;
    }
    co_await applyConnectionCheckAdvice(advice);
    co_return;
  }
  if (connectionCheckCurrent(*session)) co_await applyConnectionCheckAdvice(advice);
}

async::Task<bool> HomePageState::connectionCheckSplitProbe(
    std::shared_ptr<const ConnectionCheckSession> session) {
  // Tested before the request, during it through the test function, and after it, because the
  // selection or intent can change at each wait. A stale session answers false.
  if (!connectionCheckCurrent(*session)) co_return false;
  const std::function<bool()> test = [this, session] { return connectionCheckCurrent(*session); };
  // A failed read reaches the check, which records the probe as failed.
  const http::Json reply = co_await MyAPI::locationSplitRequest(QString(), session->scope, test);
  if (!connectionCheckCurrent(*session)) co_return false;
  const auto data = reply.find("data");
  // Dumping and parsing again turns the reply's JSON type into the one splitSendsOthersDirect
  // takes. A reply without "data" gives false.
  co_return data != reply.end() &&
      services::ConnectionCheck::splitSendsOthersDirect(nlohmann::json::parse(data->dump()),
                             session->service ? session->service->id : std::string());
}

// Uses the session test without the intent, since the check may itself have connected and the fix
// is still meant for this same service.
void HomePageState::connectionCheckAutofix(const ConnectionCheckSession& session) {
  if (connectionCheckSessionCurrent(session)) openAutofix("connection_check");
}

// The introduction is chosen from the report's content and placed on the line above it. A report
// whose session has ended is dropped, so a draft does not describe another selection or account.
void HomePageState::connectionCheckSupport(const ConnectionCheckSession& session,
                                           const QString& report) {
  if (!connectionCheckSessionCurrent(session)) return;
  const QString intro = home::tr_(services::ConnectionCheck::connectionCheckSupportIntroKey(report));
  openSupportDraft(intro + QLatin1Char('\n') + report);
}

}  // namespace tolvan::app
