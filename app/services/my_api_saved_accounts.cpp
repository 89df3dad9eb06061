// Saved accounts: the listing, a switch to a saved account, the sign-in of a
// further account while the others stay saved, and the tunnel stop that
// comes before any of them. Each step of a switch runs under its own
// authentication attempt and ends quietly once a newer one began.

#include <QDebug>

#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"
#include "app/utils/app_errors.h"
#include "platform/async/timeout.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::services {

namespace {

using OrderedJson = nlohmann::ordered_json;

// An empty mark is skipped, so a switch can run without anyone following its steps.
void markStep(const MyAPI::StepMark& mark, const char* step) {
  if (mark) mark(QString::fromLatin1(step));
}

// A missing claim and a null claim both give nullopt. A claim that is not a string comes back as
// its JSON text, so the number 42 reads as "42".
std::optional<QString> claimText(const http::Json& claims, const char* key) {
  const auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return std::nullopt;
  return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

// The text is built from this->reason because the parameter of the same name has been moved from
// by then. This relies on reason being declared before text_ in the class.
AccountSwitchVpnStopException::AccountSwitchVpnStopException(QString reason)
    : reason(std::move(reason)),
      text_("AccountSwitchVpnStopException(" + this->reason.toStdString() + ")") {}

// Falls back to an empty object when the read throws, nothing is stored or the text is not a JSON
// object, so callers can search and iterate without a check of their own. The ordered JSON type
// keeps the entries in their stored order.
async::Task<OrderedJson> MyAPI::savedSessions_() {
  std::optional<QString> text;
  try {
    text = co_await session().read(SessionStore::kSaved);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[STORAGE] Failed to read saved accounts: ") +
                              QString::fromStdString(app::errorTypeName(std::current_exception()));
  }
  if (!text) co_return OrderedJson::object();
  // With exceptions turned off, a parse error yields a discarded value, which the next line tests.
  OrderedJson parsed = OrderedJson::parse(text->toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) co_return OrderedJson::object();
  co_return parsed;
}

// Stores the live session under its owner id, and does nothing when there is no token or the token
// names no owner. Token, refresh token, revision and generation are copied before the first
// suspension, so the entry describes one session even if the live one changes while the store
// works.
async::Task<void> MyAPI::rememberCurrentAccount_() {
  const std::optional<QString> access = accessToken;
  const std::optional<QString> refresh = currentRefreshToken;
  const int revision = accountRevision().value();
  const int generation = authGeneration;
  if (!access) co_return;
  const QString owner = accessTokenOwner(access);
  if (owner.isEmpty()) co_return;
  const http::Json claims = savedClaims(access);
  OrderedJson entry;
  entry["email"] = claimText(claims, "email").value_or(owner).toStdString();
  entry["access"] = access->toStdString();
  // A missing refresh token is stored as an explicit null. selectSavedAccount takes only strings,
  // so it reads that back as having no refresh token.
  entry["refresh"] = refresh ? OrderedJson(refresh->toStdString()) : OrderedJson();
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  const SessionStore::Guard stillCurrent = [access, revision, generation] {
    // A change of any one of the three is enough to turn this false, so a new token for the same
    // account ends it too.
    return accountRevision().value() == revision && authGeneration == generation &&
           accessToken == access;
  };
  co_await session().rememberSession(owner, entry, stillCurrent);
}

// The live account is saved before the list is read, so it can appear even if it was not stored
// until now.
async::Task<std::vector<std::map<QString, QString>>> MyAPI::savedAccounts() {
  co_await rememberCurrentAccount_();
  const OrderedJson saved = co_await savedSessions_();
  // Read after both awaits, so the flag follows the account that is live when the list is built.
  // Without an owner no entry is marked as current.
  const QString current = accessTokenOwner(accessToken);
  std::vector<std::map<QString, QString>> list;
  for (const auto& [id, value] : saved.items()) {
    // The app writes only objects here; anything else names no account to switch to.
    if (!value.is_object()) continue;
    const QString owner = QString::fromStdString(id);
    // The owner id stands in for the email when the entry has none or holds something other than a
    // string.
    QString email = owner;
    if (const auto it = value.find("email"); it != value.end() && it->is_string())
      email = QString::fromStdString(it->get<std::string>());
    list.push_back({{QStringLiteral("id"), owner},
                    {QStringLiteral("email"), email},
                    {QStringLiteral("current"), !current.isEmpty() && owner == current
                                                    ? QStringLiteral("true")
                                                    : QStringLiteral("false")}});
  }
  co_return list;
}

// The order matters: the live account is saved before its tokens are replaced, and the target
// entry is read before the identity is forgotten. The attempt is tested after the awaits because a
// newer one may have begun during the suspension; this one then returns without an error and
// changes nothing more.
async::Task<void> MyAPI::selectSavedAccount(QString id, StepMark mark) {
  const AttemptPtr attempt = beginAuthenticationAttempt();
  co_await ClientDiagnostics::handOverBeforeAccountChange(accountHandOverLimit);
  markStep(mark, "telemetry");
  if (!attempt->isCurrent()) co_return;
  co_await rememberCurrentAccount_();
  markStep(mark, "remember");
  if (!attempt->isCurrent()) co_return;
  const OrderedJson saved = co_await savedSessions_();
  markStep(mark, "read_sessions");
  if (!attempt->isCurrent()) co_return;
  const auto entry = saved.find(id.toStdString());
  // An unknown id or an entry without a text access token throws here, before the identity and the
  // tokens are touched.
  if (entry == saved.end() || !entry->is_object() || !entry->contains("access") ||
      !(*entry)["access"].is_string())
    throw FormatError("Sign in again");
  const QString access = QString::fromStdString((*entry)["access"].get<std::string>());
  std::optional<QString> refresh;
  if (entry->contains("refresh") && (*entry)["refresh"].is_string())
    refresh = QString::fromStdString((*entry)["refresh"].get<std::string>());
  co_await forgetOrvixIdentity_();
  markStep(mark, "orvix_identity");
  if (!attempt->isCurrent()) co_return;
  attempt->accountChangePrepared = true;
  // adoptTokens can decline. The attempt is then not completed and the hook does not start, yet
  // the "tokens" step is still marked.
  const bool adopted = co_await adoptTokens(access, refresh, attempt);
  if (adopted) {
    attempt->complete();
    afterAccountSwitch_();
  }
  markStep(mark, "tokens");
}

namespace {

// The local sign-out that leaves room for another account: nothing of the
// session stays in memory or stored, every saved entry stays.
async::Task<void> signOutForAnotherAccount(std::optional<QString> access,
                                           std::optional<QString> refresh) {
  // Tokens and revision change before the first suspension, so request scopes captured for the old
  // account stop being current at once and late answers for it can be told apart.
  MyAPI::accessToken.reset();
  MyAPI::currentRefreshToken.reset();
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  if (MyAPI::accountNeighbours.forgetDesiredVpn)
    MyAPI::accountNeighbours.forgetDesiredVpn("add_account");
  const int revision = MyAPI::accountRevision().value();
  // The old token values go along as the expected content of the deletion, which is why the caller
  // hands them in: the live fields are already empty here.
  std::map<QString, std::optional<QString>> expected;
  expected[SessionStore::kAccess] = std::move(access);
  expected[SessionStore::kRefresh] = std::move(refresh);
  co_await MyAPI::session().deleteMatching(std::move(expected));
  // A sign-in may have finished during the deletion. A raised revision or a new token means the
  // cache may already serve the next account, so it is left alone.
  if (MyAPI::accountRevision().value() == revision && !MyAPI::accessToken) {
    auto clearing = ServiceConfigurationCache::instance().clear();
    co_await std::move(clearing);
  }
}

}  // namespace

async::Task<void> MyAPI::prepareAdditionalAccount() {
  AttemptPtr attempt = beginAuthenticationAttempt();
  co_await ClientDiagnostics::handOverBeforeAccountChange(accountHandOverLimit);
  if (attempt->isCurrent()) {
    // Copied before the save suspends, so the later deletion is matched against the session this
    // attempt started from.
    std::optional<QString> access = accessToken;
    std::optional<QString> refresh = currentRefreshToken;
    co_await rememberCurrentAccount_();
    if (attempt->isCurrent()) {
      co_await forgetOrvixIdentity_();
      if (attempt->isCurrent()) co_await signOutForAnotherAccount(access, refresh);
    }
  }
}

// Without a token the further sign-in brought no account, so the hook is not started.
void MyAPI::afterAdditionalAccount() {
  if (accessToken) afterAccountSwitch_();
}

// The hook runs detached, so the switch returns without waiting for it, and the catch-all is there
// because nobody awaits the task. The lambda captures nothing: a captured value would die with the
// temporary closure while the coroutine still runs.
void MyAPI::afterAccountSwitch_() {
  if (!accountSwitchHook) return;
  // Push registration does nothing on this platform; its outcome never matters here.
  async::detach([]() -> async::Task<void> {
    try {
      co_await accountSwitchHook();
    } catch (...) {
    }
  }());
}

// Returns once the tunnel is down. A stop that fails or takes too long leaves as
// AccountSwitchVpnStopException, thrown by stopForAccountSwitch_.
async::Task<void> MyAPI::disconnectForAccountSwitch(StepMark mark) {
  const auto& n = accountNeighbours;
  if (n.forgetDesiredVpn) n.forgetDesiredVpn("account_switch");
  std::optional<QString> state;
  try {
    if (n.vpnStatus) {
      auto reading = async::timeout(n.vpnStatus(), accountSwitchStatusTimeout);
      state = co_await std::move(reading);
    }
  } catch (...) {
    state.reset();
  }
  markStep(mark, "vpn_status");
  // Only the exact text "disconnected" skips the stop. A state such as "connecting" leads to it,
  // and so does the empty one left by a missing status reader, an error or a timeout.
  if (state == QLatin1String("disconnected")) {
    if (n.dropAutoRestore) co_await n.dropAutoRestore("account_switch");
    markStep(mark, "vpn_auto_restore_drop");
    co_return;
  }
  // An unreadable state counts as a running tunnel.
  co_await stopForAccountSwitch_();
  markStep(mark, "vpn_stop");
}

// Turns the ways a stop can fail into one exception type, whose reason is "timeout", a platform
// error code, the name of an error type, or "not_stopped" when the call answers false.
async::Task<void> MyAPI::stopForAccountSwitch_() {
  const auto& n = accountNeighbours;
  // Without a connection manager (tests of the account alone) no tunnel runs.
  if (!n.stopVpn) co_return;
  bool stopped = false;
  try {
    auto stopping = async::timeout(n.stopVpn(), accountSwitchStopTimeout);
    stopped = co_await std::move(stopping);
  } catch (const AccountSwitchVpnStopException&) {
    // Rethrown unchanged, otherwise the catch-all below would replace its reason with a type name.
    throw;
  } catch (const async::TimeoutError&) {
    throw AccountSwitchVpnStopException(QStringLiteral("timeout"));
  } catch (const channels::PlatformException& e) {
    throw AccountSwitchVpnStopException(QString::fromStdString(e.code()));
  } catch (...) {
    throw AccountSwitchVpnStopException(
        QString::fromStdString(app::errorTypeName(std::current_exception())));
  }
  if (!stopped) throw AccountSwitchVpnStopException(QStringLiteral("not_stopped"));
}

}  // namespace tolvan::services
