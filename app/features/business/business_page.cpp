/*
 * Runs the accounts page: it lists the saved accounts, takes organizations and invitations from
 * BusinessState, and changes the account through the functions in Ports. A switch and an add
 * follow the same order: disconnect, tell onSignedOut_, then change the account, with busy_
 * admitting one of them at a time. Coroutines keep a copy of life_ to learn after a wait whether
 * the page still exists. switchGeneration_ separates a switch that timed out from its body, which
 * may still be running.
 */
#include "app/features/business/business_page.h"

#include <QDebug>
#include <QVariantMap>
#include <typeinfo>

#include "app/features/business/business_errors.h"
#include "app/features/business/business_state.h"
#include "app/features/business/company_json.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

namespace {

using company::dataOf;
using company::textAt;
using services::MyAPI;

// A role outside the list is shown as it came; "owner" is looked up as "business_role_owner".
QString roleText(const QString& role) {
  for (const char* known : {"owner", "admin", "member", "billing"})
    if (role == QLatin1String(known)) {
      const QString key = QStringLiteral("business_role_") + role;
      return app::tr(key);
    }
  return role;
}

// The error must not be null, because std::rethrow_exception requires an exception.
std::string typeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return typeid(e).name();
  } catch (...) {
  }
  return "unknown";
}

}  // namespace

// Stores the time since the previous mark, not since the start: marks a at 300 ms and b at 450 ms
// give "a:300,b:150".
void SwitchTiming::mark(const QString& label) {
  const qint64 now = clock_.elapsed();
  steps_ << label + QLatin1Char(':') + QString::number(now - last_);
  last_ = now;
}

// The total runs up to this call and not to the last mark, so the final step should be marked just
// before it.
nlohmann::ordered_json SwitchTiming::props() const {
  const qint64 total = clock_.elapsed();
  const QString steps = steps_.join(QLatin1Char(','));
  qDebug().noquote() << QStringLiteral("ACCOUNT_SWITCH total=%1ms %2").arg(total).arg(steps);
  return {{"ms", total}, {"steps", steps.toStdString()}};
}

// signIn and openCompany stay empty here and have to be filled in by whoever shows the page. The
// code tests both before calling them.
BusinessPageModel::Ports BusinessPageModel::Ports::app() {
  Ports p;
  p.savedAccounts = [] { return MyAPI::savedAccounts(); };
  p.disconnectForAccountSwitch = [](StepMark mark) {
    return MyAPI::disconnectForAccountSwitch(std::move(mark));
  };
  p.selectSavedAccount = [](QString id, StepMark mark) {
    return MyAPI::selectSavedAccount(std::move(id), std::move(mark));
  };
  p.prepareAdditionalAccount = [] { return MyAPI::prepareAdditionalAccount(); };
  p.afterAdditionalAccount = [] { MyAPI::afterAdditionalAccount(); };
  return p;
}

BusinessPageModel::BusinessPageModel(Ports ports, std::function<void()> onSignedOut,
                                     std::shared_ptr<services::StoreClock> clock, QObject* parent)
    : QObject(parent),
      ports_(std::move(ports)),
      onSignedOut_(std::move(onSignedOut)),
      clock_(std::move(clock)),
      builtRevision_(MyAPI::accountRevision().value()) {
  services::AppActionEvents::screen("business");
  qDebug().noquote() << QStringLiteral("[BUSINESS] accounts page shown");
  // The revision is taken anew with each change of the state, so it stands for the account whose
  // lists the page shows. openCompany() relies on that.
  stateListener_ = BusinessState::instance().changes.addListener([this](int) {
    builtRevision_ = MyAPI::accountRevision().value();
    Q_EMIT changed();
  });
  // Comes after addListener() so that a change made during start() reaches the page.
  BusinessState::instance().start();
  async::detach(loadAccounts());
}

// The listener captures this and has to go with the page, while suspended coroutines read the
// cleared flag through their own pointer.
BusinessPageModel::~BusinessPageModel() {
  *life_ = false;
  BusinessState::instance().changes.removeListener(stateListener_);
}

async::Task<> BusinessPageModel::loadAccounts() {
  const auto life = life_;
  if (!ports_.savedAccounts) co_return;
  auto list = co_await ports_.savedAccounts();
  // The list is held in a local until this check, so a page closed during the wait is not written
  // to.
  if (!*life) co_return;
  accounts_ = std::move(list);
  Q_EMIT changed();
}

QVariantList BusinessPageModel::accounts() const {
  QVariantList out;
  for (const auto& a : accounts_) {
    // A key missing from a saved account gives an empty string instead of an exception.
    const auto at = [&a](const char* key) {
      const auto it = a.find(QString::fromLatin1(key));
      return it == a.end() ? QString() : it->second;
    };
    out << QVariantMap{{"id", at("id")}, {"email", at("email")}, {"current", at("current")}};
  }
  return out;
}

QVariantList BusinessPageModel::organizations() const {
  QVariantList out;
  for (const auto& o : BusinessState::instance().organizations())
    out << QVariantMap{{"name", textAt(o, "name")}, {"role", roleText(textAt(o, "role"))}};
  return out;
}

QVariantList BusinessPageModel::invitations() const {
  QVariantList out;
  for (const auto& i : BusinessState::instance().invitations())
    out << QVariantMap{{"id", textAt(i, "id")},
                       {"company", i.contains("data") ? textAt(i["data"], "company_name") : QString()}};
  return out;
}

bool BusinessPageModel::loading() const {
  return BusinessState::instance().loading();
}

bool BusinessPageModel::loadFailed() const {
  const BusinessState& s = BusinessState::instance();
  return !s.loaded() && !s.loading() && !s.unsupported() && s.error() &&
         (!s.vpnGrants().empty() || !s.organizations().empty() || !s.invitations().empty());
}

void BusinessPageModel::refresh() {
  async::detach(BusinessState::instance().refresh());
}

void BusinessPageModel::openCompany(int index) {
  const auto& orgs = BusinessState::instance().organizations();
  // The index refers to the list as it was shown. If the account has changed since, the same index
  // could mean another organization, so the call is ignored, as is an index of 2 in a list of two.
  if (index < 0 || index >= static_cast<int>(orgs.size()) || !MyAPI::auth() ||
      MyAPI::accountRevision().value() != builtRevision_ || !ports_.openCompany)
    return;
  ports_.openCompany(orgs[index], builtRevision_);
}

async::Task<> BusinessPageModel::switchBody(QString id, int generation,
                                            std::shared_ptr<SwitchTiming> timing) {
  const auto life = life_;
  // The mark shares ownership of the timing, because after a timeout this body can still record
  // steps when switchNow() has finished.
  const StepMark mark = [timing](QString step) { timing->mark(step); };
  co_await ports_.disconnectForAccountSwitch(mark);
  // A stop that outlived the limit: the page has already given up on it.
  if (generation != switchGeneration_ || !*life) co_return;
  // Runs between the stop and the selection, so its listener hears of the sign-out before another
  // account is selected.
  if (onSignedOut_) onSignedOut_();
  co_await ports_.selectSavedAccount(id, mark);
}

async::Task<> BusinessPageModel::switchNow(QString id) {
  if (busy_) co_return;
  const auto life = life_;
  busy_ = true;
  switchingId_ = id;
  retryId_.reset();
  error_.reset();
  Q_EMIT changed();
  auto timing = std::make_shared<SwitchTiming>();
  // The body gets this number and compares it after the VPN stop; a different current value tells
  // it that its switch was given up.
  const int generation = ++switchGeneration_;
  std::exception_ptr failure;
  try {
    try {
      co_await clock_->within(switchBody(id, generation, timing),
                              std::chrono::duration_cast<services::StoreClock::Ms>(kSwitchTimeout));
    } catch (const async::TimeoutError&) {
      // Outdates the body that missed the limit: if its VPN stop ends later, it returns before
      // selecting the account. The rethrow then takes the timeout down the same path as other
      // failures.
      if (*life) ++switchGeneration_;
      throw;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Moves the current mark in the local list at once, so the page need not wait for
    // loadAccounts() to show the new account.
    if (*life && MyAPI::auth()) {
      for (auto& a : accounts_)
        a[QStringLiteral("current")] = a[QStringLiteral("id")] == id ? "true" : "false";
      switchingId_.reset();
      busy_ = false;
      Q_EMIT changed();
    }
    // Marked before props() so that the step is part of the event. The event is sent even if the
    // page has closed, as it needs only locals.
    timing->mark(QStringLiteral("checkmark"));
    nlohmann::ordered_json props{{"ok", true}};
    props.update(timing->props());
    services::AppActionEvents::send("business_account_switched", std::move(props), true);
    if (*life) async::detach(loadAccounts());
  } else {
    // The switch may have failed after the old account was already left, so the list is read again
    // instead of being assumed unchanged.
    if (*life) async::detach(loadAccounts());
    timing->mark(QStringLiteral("failed"));
    nlohmann::ordered_json props{{"ok", false}, {"error", typeName(failure)}};
    props.update(timing->props());
    services::AppActionEvents::send("business_account_switched", std::move(props), true);
    const QString text = BusinessErrors::report(failure, "switch", "accounts");
    if (*life) {
      error_ = text;
      // Kept for retry() until the next switchNow() clears it.
      retryId_ = id;
    }
  }
  if (!*life) co_return;
  busy_ = false;
  switchingId_.reset();
  Q_EMIT changed();
}

async::Task<> BusinessPageModel::addNow() {
  if (busy_) co_return;
  const auto life = life_;
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  // Looked up before the disconnect, since this id is the way back if the user does not sign in.
  // It stays empty when no saved account is current.
  std::optional<QString> previous;
  for (const auto& a : accounts_)
    if (auto it = a.find(QStringLiteral("current")); it != a.end() && it->second == "true") {
      previous = a.at(QStringLiteral("id"));
      break;
    }
  services::AppActionEvents::send("business_account_add_started",
                                  {{"accounts", static_cast<int>(accounts_.size())}});
  try {
    // The empty mark means no steps are timed for an add.
    co_await ports_.disconnectForAccountSwitch({});
    if (onSignedOut_) onSignedOut_();
    co_await ports_.prepareAdditionalAccount();
    if (!*life) co_return;
    if (ports_.signIn) co_await ports_.signIn();
    // Three outcomes: signed in, the add is completed; not signed in with an earlier account, that
    // account is selected again; not signed in with none, there is nothing to go back to and the
    // add is closed as in the first case.
    if (MyAPI::auth() || !previous) {
      if (ports_.afterAdditionalAccount) ports_.afterAdditionalAccount();
    } else {
      // Left the sign-in page without signing in: back to the account before.
      co_await ports_.selectSavedAccount(*previous, {});
    }
    if (*life) co_await loadAccounts();
  } catch (...) {
    const QString text = BusinessErrors::report(std::current_exception(), "add", "accounts");
    // The failure has been reported by now; only showing its text depends on the page still being
    // there.
    if (*life) error_ = text;
  }
  if (!*life) co_return;
  busy_ = false;
  Q_EMIT changed();
}

}  // namespace tolvan::app
