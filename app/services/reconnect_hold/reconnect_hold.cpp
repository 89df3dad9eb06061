/*
 * Holds back app requests while a tunnel is replaced, and asks the service over a channel to arm,
 * extend and release its own side of the hold. One process-wide state carries the hold, a separate
 * app gate and the check window; each has its own rule in mustWait, which gate() asks again after
 * every wake-up. Changes that can let a request through call wake(), while expiry is covered by a
 * timer set per waiter. The rest collects node hosts from configurations and resolves them to
 * addresses for a hold's plan.
 */
#include "app/services/reconnect_hold/reconnect_hold.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>

#include "platform/async/channel_call.h"
#include "platform/async/completer.h"
#include "platform/async/timeout.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/method_channel.h"

namespace tolvan::services {

namespace hold_calls = channels::hold_calls;

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using Ms = ReconnectHold::Ms;

// One tag serves three roles without clashing: hold tokens count up from 1, app gates count down
// from -1, and 0 marks the check's own requests.
const async::TaskLocal<int> ReconnectHold::holdTag{"reconnectHoldTag"};

namespace {

// The one wake-up that every waiter shares.
struct Changed {
  std::vector<std::shared_ptr<async::Completer<>>> waiters;
};

struct State {
  int lastToken = 0;
  int lastAppGate = 0;
  std::optional<int> token;
  bool orphaned = false;
  std::optional<Ms> armedAt;
  std::optional<Ms> deadline;
  std::optional<int> appGate;
  std::optional<Ms> appGateDeadline;
  std::shared_ptr<Changed> changed;
  int gateGeneration = 0;
  bool checkWindow = false;
  std::optional<QString> checkProxy;
  // Raised whenever the hold is forgotten, so that an arm still waiting for the service can tell
  // that it was cancelled.
  int epoch = 0;
};

State& st() {
  static State s;
  return s;
}

Ms now() {
  return ReconnectHold::clock().now();
}

void wake() {
  // The shared list is detached before its waiters are completed, so one that waits again starts a
  // new list instead of growing the one being walked.
  auto changed = std::exchange(st().changed, nullptr);
  if (!changed) return;
  for (auto& waiter : changed->waiters) waiter->complete();
}

void extendDeadline(bool restart) {
  State& s = st();
  if (restart || !s.armedAt) s.armedAt = now();
  // Each extension runs from now, but the ceiling runs from the start of the series, so repeated
  // arming cannot keep traffic held without end.
  s.deadline =
      std::min(now() + ReconnectHold::kArmWindow, *s.armedAt + ReconnectHold::kSeriesCeiling);
}

void forgetHold() {
  State& s = st();
  // The app gate is left alone: it has its own token and deadline.
  ++s.epoch;
  s.token.reset();
  s.armedAt.reset();
  s.deadline.reset();
  s.orphaned = false;
  wake();
}

bool holdLive() {
  const State& s = st();
  // Expiry clears nothing, so the token can still be set when the hold is no longer live; code
  // that decides about waiting has to ask here and not look at the token alone.
  return s.token && s.deadline && *s.deadline > now();
}

bool appGateLive() {
  const State& s = st();
  return s.appGate && s.appGateDeadline && *s.appGateDeadline > now();
}

std::optional<Ms> latestDeadline() {
  std::optional<Ms> latest;
  if (holdLive()) latest = st().deadline;
  // When both are live the later deadline counts, and none means that nothing is holding. Loops
  // that wait for release end on that.
  if (appGateLive() && (!latest || *st().appGateDeadline > *latest)) latest = st().appGateDeadline;
  return latest;
}

// One call on the service's channel, bounded by 8 s.
async::Task<EncodableValue> callService(std::string method, EncodableMap arguments) {
  if (!ReconnectHold::messenger) throw channels::MissingPluginException(ReconnectHold::kChannel);
  // Kept by this coroutine until the reply or the time limit, so the channel outlives the call
  // made on it.
  const auto channel =
      std::make_shared<channels::MethodChannel>(*ReconnectHold::messenger, ReconnectHold::kChannel);
  auto call = async::invokeMethod(*channel, method, EncodableValue(std::move(arguments)));
  co_return co_await async::timeout(std::move(call), ReconnectHold::kServiceCallLimit);
}

EncodableList textList(const std::vector<std::string>& texts) {
  EncodableList out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

async::Task<bool> serviceArm(int token, HoldPlan plan) {
  EncodableMap args;
  args[EncodableValue(hold_calls::arg::kToken)] = EncodableValue(token);
  args[EncodableValue(hold_calls::arg::kNodes)] = EncodableValue(textList(plan.nodes));
  args[EncodableValue(hold_calls::arg::kExcludedApps)] =
      EncodableValue(textList(plan.excludedApps));
  args[EncodableValue(hold_calls::arg::kAllowDns)] = EncodableValue(plan.allowDns);
  if (!plan.engine.empty())
    args[EncodableValue(hold_calls::arg::kEngine)] = EncodableValue(plan.engine);
  args[EncodableValue(hold_calls::arg::kExcludeSelf)] = EncodableValue(plan.excludeSelf);
  // The service gets the same window as the local hold; the series ceiling is applied on this side
  // only.
  args[EncodableValue(hold_calls::arg::kTimeoutMs)] =
      EncodableValue(int(ReconnectHold::kArmWindow.count()));
  try {
    const EncodableValue reply = co_await callService(hold_calls::kArm, std::move(args));
    const bool* armed = reply.getIf<bool>();
    // A reply that is not a boolean gives a null pointer here and counts as not armed.
    co_return armed&&* armed;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("reconnect hold not armed: ") +
                              QString::fromUtf8(e.what());
  }
  co_return false;
}

async::Task<> serviceRelease(std::optional<int> token) {
  EncodableMap args;
  // Without a token the argument is left out, which is how releaseAll asks. Standard exceptions
  // are logged and go no further, so callers can detach this task.
  if (token) args[EncodableValue(hold_calls::arg::kToken)] = EncodableValue(*token);
  try {
    co_await callService(hold_calls::kRelease, std::move(args));
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("reconnect hold release: ") + QString::fromUtf8(e.what());
  }
}

// An untagged caller never matches, and neither does any tag while there is no token.
bool tagIs(const int* tag, std::optional<int> value) {
  return tag && value && *tag == *value;
}

}  // namespace

ReconnectHold::Clock ReconnectHold::Clock::system() {
  return Clock{
      [] { return Ms(QDateTime::currentMSecsSinceEpoch()); },
      [](Ms delay, std::function<void()> fn) { QTimer::singleShot(delay, std::move(fn)); }};
}

ReconnectHold::Clock& ReconnectHold::clock() {
  static Clock c = Clock::system();
  return c;
}

async::Task<std::optional<int>> ReconnectHold::arm(HoldPlan plan) {
  // Refers to the static state, so it stays valid across the awaits below, but its contents may
  // have changed by then.
  State& s = st();
  const int token = ++s.lastToken;
  const std::optional<int> previousToken = s.token;
  const bool previousOrphaned = s.orphaned;
  const std::optional<Ms> previousArmedAt = s.armedAt;
  const std::optional<Ms> previousDeadline = s.deadline;
  const int epoch = s.epoch;

  // The hold takes effect here before the service is asked, so requests already wait while the
  // call is under way. What it replaces was saved above in case the service refuses.
  s.token = token;
  s.orphaned = false;
  // Replacing a hold continues its series and keeps the first arming time; without a previous
  // token a new series starts.
  extendDeadline(!previousToken);
  ++s.gateGeneration;
  wake();

  const bool armed = co_await serviceArm(token, std::move(plan));
  // The hold was forgotten during the call, for example by releaseAll. The service may have armed
  // it all the same, so it is told to let go and the caller gets no token.
  if (st().epoch != epoch) {
    async::detach(serviceRelease(token));
    co_return std::nullopt;
  }
  if (armed) co_return token;
  async::detach(serviceRelease(token));
  // If a newer arm has taken over meanwhile, its state must stay as it is.
  if (st().token == token) {
    // With token 3 held, a refused arm of token 4 puts 3 back with its old deadline and orphan
    // state. With nothing held before, the hold ends.
    if (previousToken) {
      s.token = previousToken;
      s.orphaned = previousOrphaned;
      s.armedAt = previousArmedAt;
      s.deadline = previousDeadline;
      wake();
    } else {
      forgetHold();
    }
  }
  co_return std::nullopt;
}

async::Task<bool> ReconnectHold::rearm(int token, HoldPlan plan) {
  if (st().token != token) co_return false;
  const bool armed = co_await serviceArm(token, std::move(plan));
  // The token is tested again because another arm or a release may have come during the call.
  // Unlike a refused arm, a refused rearm has nothing to fall back on and ends the hold.
  if (st().token == token) {
    if (armed)
      extendDeadline(false);
    else
      forgetHold();
  }
  co_return armed;
}

async::Task<> ReconnectHold::release(int token) {
  // Local waiters are let go before the service answers. A stale token leaves the current hold
  // alone but is still released at the service.
  if (st().token == token) forgetHold();
  co_await serviceRelease(token);
}

async::Task<> ReconnectHold::releaseAll() {
  State& s = st();
  if (s.appGate) {
    s.appGate.reset();
    s.appGateDeadline.reset();
    wake();
  }
  // Runs even with no hold in force, because the raised epoch also cancels an arm that is still
  // waiting for the service.
  forgetHold();
  co_await serviceRelease(std::nullopt);
}

void ReconnectHold::orphan(int token) {
  if (st().token != token) return;
  // The hold stays in force until its release or deadline, but mustWait then holds back just the
  // deferrable requests for it, and its former owner no longer counts as one.
  st().orphaned = true;
  wake();
}

int ReconnectHold::openAppGate() {
  State& s = st();
  // Counts -1, -2 and so on. A second gate replaces the first, whose closeAppGate(-1) is then
  // ignored. The service is not involved.
  const int gate = --s.lastAppGate;
  s.appGate = gate;
  s.appGateDeadline = now() + kAppGateWindow;
  ++s.gateGeneration;
  wake();
  return gate;
}

void ReconnectHold::closeAppGate(int token) {
  State& s = st();
  if (s.appGate != token) return;
  s.appGate.reset();
  s.appGateDeadline.reset();
  wake();
}

void ReconnectHold::setCheckWindow(bool open) {
  State& s = st();
  // Closing drops the proxy even if the window was closed already, so an old address cannot carry
  // over into the next window.
  if (!open) s.checkProxy.reset();
  if (s.checkWindow == open) return;
  s.checkWindow = open;
  wake();
}

void ReconnectHold::setCheckProxy(std::optional<QString> address) {
  st().checkProxy = std::move(address);
}

bool ReconnectHold::inOwnerZone() {
  const State& s = st();
  return tagIs(holdTag.get(), s.token) && !s.orphaned;
}

async::Task<> ReconnectHold::nextChange() {
  State& s = st();
  if (!s.changed) s.changed = std::make_shared<Changed>();
  auto mine = async::Completer<>::create();
  s.changed->waiters.push_back(mine);
  const std::optional<Ms> latest = latestDeadline();
  // With nothing live the wait is 0, so the caller comes back from the event loop and tests again
  // instead of sleeping without a deadline.
  const Ms wait = latest ? std::max(Ms(0), *latest - now()) : Ms(0);
  clock().after(wait, [mine] { mine->complete(); });
  co_await *mine;
}

async::Task<> ReconnectHold::whenReleased() {
  while (latestDeadline()) co_await nextChange();
}

bool ReconnectHold::anyGateLive() {
  return latestDeadline().has_value();
}

std::optional<int> ReconnectHold::currentToken() {
  return st().token;
}
bool ReconnectHold::orphaned() {
  return st().orphaned;
}
std::optional<Ms> ReconnectHold::deadline() {
  return st().deadline;
}
std::optional<Ms> ReconnectHold::seriesStart() {
  return st().armedAt;
}
int ReconnectHold::gateGeneration() {
  return st().gateGeneration;
}

std::vector<std::string> ReconnectHold::nodeAddresses(
    const std::vector<std::optional<std::string>>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    const std::string node = QString::fromStdString(candidate.value_or("")).trimmed().toStdString();
    if (!node.empty() && std::find(out.begin(), out.end(), node) == out.end()) out.push_back(node);
  }
  return out;
}

namespace {

void appendOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

async::Task<std::vector<std::string>> systemLookup(QString host) {
  auto done = async::Completer<std::vector<std::string>>::create();
  // The application object as context has the callback run in its thread's event loop. A failed
  // lookup completes with an empty list, so the awaiting coroutine always resumes.
  QHostInfo::lookupHost(host, QCoreApplication::instance(), [done](const QHostInfo& info) {
    std::vector<std::string> out;
    if (info.error() == QHostInfo::NoError) {
      for (const QHostAddress& a : info.addresses()) out.push_back(a.toString().toStdString());
    }
    done->complete(std::move(out));
  });
  co_return co_await *done;
}

// A value with one colon and no bracket is "host:port".
QString cutPort(const QString& value) {
  // "host:443" becomes "host". A bare IPv6 address has several colons and a bracketed one starts
  // with "[", so both pass unchanged.
  if (!value.startsWith('[') && value.count(':') == 1) return value.section(':', 0, 0);
  return value;
}

}  // namespace

async::Task<ResolvedNodes> ReconnectHold::resolveNodes(std::vector<std::string> hosts) {
  ResolvedNodes out;
  for (const std::string& host : hosts) {
    const QString name = QString::fromStdString(host);
    QHostAddress literal;
    if (literal.setAddress(name)) {
      appendOnce(out.addresses, host);
      continue;
    }
    std::vector<std::string> found;
    try {
      auto pending = lookup ? lookup(name) : systemLookup(name);
      // Hosts are looked up one after another, each with its own limit. A timeout or error counts
      // as nothing found, so one bad host sets needsDns without losing the addresses of the
      // others.
      found = co_await async::timeout(std::move(pending), kLookupLimit);
    } catch (const std::exception&) {
      found.clear();
    }
    if (found.empty()) out.needsDns = true;
    for (const std::string& a : found) appendOnce(out.addresses, a);
  }
  co_return out;
}

std::vector<std::string> ReconnectHold::endpointHosts(const std::string& configuration) {
  const QString text = QString::fromStdString(configuration);
  std::vector<QString> found;
  static const QRegularExpression endpoint(
      QStringLiteral("^\\s*Endpoint\\s*=\\s*(\\S+)"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
  // In "remote host 1194" the port is a separate word, so the capture is the bare host and needs
  // no cutPort, unlike an Endpoint value.
  static const QRegularExpression remote(QStringLiteral("^\\s*remote\\s+(\\S+)"),
                                         QRegularExpression::MultilineOption);
  // Takes what follows the "@" up to a port, path, query or fragment; a bracketed IPv6 address is
  // captured whole, brackets included.
  static const QRegularExpression link(
      QStringLiteral("[a-z0-9+]+://[^@\\s/]*@(\\[[^\\]]+\\]|[^:/?#\\s]+)"),
      QRegularExpression::CaseInsensitiveOption);
  for (auto it = endpoint.globalMatch(text); it.hasNext();)
    found.push_back(cutPort(it.next().captured(1).trimmed()));
  for (auto it = remote.globalMatch(text); it.hasNext();) found.push_back(it.next().captured(1));
  for (auto it = link.globalMatch(text); it.hasNext();) found.push_back(it.next().captured(1));
  if (text.trimmed().startsWith('{')) {
    // Text that starts with a brace but does not parse yields an empty document, so the loop finds
    // nothing and the matches above still stand.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    for (const QJsonValue outbound : doc.object().value("outbounds").toArray()) {
      const QJsonValue settings = outbound.toObject().value("settings");
      if (!settings.isObject()) continue;
      for (const char* key : {"vnext", "servers", "peers"}) {
        for (const QJsonValue item : settings.toObject().value(key).toArray()) {
          const QJsonObject entry = item.toObject();
          QJsonValue value = entry.value("address");
          // An entry without a textual "address" is tried for "endpoint"; one with neither is
          // skipped. Values under "peers" can carry a port, hence the cut below.
          if (!value.isString()) value = entry.value("endpoint");
          if (!value.isString()) continue;
          QString host = value.toString();
          if (QLatin1String(key) == QLatin1String("peers")) host = cutPort(host.trimmed());
          found.push_back(host);
        }
      }
    }
  }
  std::vector<std::string> out;
  for (QString value : found) {
    value = value.trimmed();
    // For "[::1]:443" the closing bracket is at index 4, so three characters from index 1 are
    // taken: "::1". The port goes with the bracket.
    if (value.startsWith('[') && value.contains(']')) value = value.mid(1, value.indexOf(']') - 1);
    if (!value.isEmpty()) appendOnce(out, value.toStdString());
  }
  return out;
}

// --- The request gate.

namespace {

const char* const kDeferrable[] = {
    "/events",      "/analytics/",           "/assistant/",    "/vpn/diagnostics",
    "/inbox",       "/announcements",        "/notifications", "/speed-check/",
    "/attribution", "/measurement-requests", "/support/",      "/referral",
    "/shares",      "/cdn-cgi/trace"};

}  // namespace

bool ReconnectHold::isLoopbackHost(const QString& rawHost) {
  const QString host = rawHost.toLower();
  if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))) return true;
  QString literal = host;
  // QHostAddress parses an IPv6 literal without brackets. Names are not resolved, so one that
  // merely points to this machine is not loopback here.
  if (literal.startsWith('[') && literal.endsWith(']'))
    literal = literal.mid(1, literal.size() - 2);
  QHostAddress address;
  return !literal.isEmpty() && address.setAddress(literal) && address.isLoopback();
}

bool ReconnectHold::isDeferrable(const QUrl& uri) {
  const QString path = uri.path();
  // Matches anywhere in the path, so "/v1/events/batch" is deferrable through "/events". A new
  // entry should be specific enough not to catch requests that a reconnect depends on.
  return std::any_of(std::begin(kDeferrable), std::end(kDeferrable),
                     [&](const char* text) { return path.contains(QLatin1String(text)); });
}

bool ReconnectHold::mustWait(const QUrl& uri) {
  // The order of these tests is the rule itself: loopback passes first, then the check's trace
  // request, which must come before the deferrable test because its path is in that list.
  // Deferrable requests wait next, even those of the hold's owner, and the check's other requests
  // pass.
  if (isLoopbackHost(uri.host())) return false;
  const bool hold = holdLive();
  const bool appGate = appGateLive();
  if (!hold && !appGate) return false;
  const State& s = st();
  const int* tag = holdTag.get();
  const bool check = tag && *tag == 0 && s.checkWindow;
  if (check && uri.path().contains(QLatin1String("/cdn-cgi/trace"))) return false;
  if (isDeferrable(uri)) return true;
  if (check) return false;
  // The hold and the app gate are judged separately, so the owner of one can wait at the other:
  // with hold 3 and gate -1 both live, a request tagged 3 passes this line and is stopped by the
  // next.
  if (hold && !s.orphaned && !tagIs(tag, s.token)) return true;
  if (appGate && !tagIs(tag, s.appGate)) return true;
  return false;
}

async::Task<> ReconnectHold::gate(QUrl uri) {
  while (mustWait(uri) && latestDeadline()) co_await nextChange();
}

std::optional<QString> ReconnectHold::proxyFor(const QUrl& uri) {
  const State& s = st();
  const int* tag = holdTag.get();
  // The proxy is meant for the check alone: the window must be open and the request tagged 0;
  // others get none and keep their usual route.
  if (!s.checkProxy || !s.checkWindow || !tag || *tag != 0) return std::nullopt;
  if (uri.scheme() != QLatin1String("https") || isLoopbackHost(uri.host())) return std::nullopt;
  return QStringLiteral("PROXY ") + *s.checkProxy;
}

bool ReconnectHold::wasHeld(const http::Extras& extras) {
  return extras.flag("reconnect_hold_held");
}

bool ReconnectHold::holdingAppTraffic() {
  // Nothing is sent: the address merely stands for an ordinary request, neither loopback nor
  // deferrable. The answer depends on the caller's tag, so an owner can get false while untagged
  // code gets true.
  return mustWait(QUrl(QStringLiteral("https://api.invalid/")));
}

void ReconnectHold::resetForTesting() {
  // Must come before the state is replaced, which drops the shared list and would leave its
  // waiters to their timers alone.
  wake();
  st() = State{};
  clock() = Clock::system();
  lookup = {};
}

}  // namespace tolvan::services
