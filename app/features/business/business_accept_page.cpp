/*
 * Drives the page of one invitation link. A new token or account goes through accountChanged(),
 * which clears the page and starts load(); an answer goes through run() to BusinessState and then
 * to finish(), which clears the pending link and asks the page to close. These coroutines can
 * outlast the page or the account they began with, so they compare life_ and the account revision,
 * and for loads also loadGeneration_, before showing a result. consentAsked() stores the revision
 * that consentAnsweredNow() later compares.
 */
#include "app/features/business/business_accept_page.h"

#include <QDebug>

#include "app/features/business/business_errors.h"
#include "app/features/business/business_state.h"
#include "app/features/business/company_json.h"
#include "app/features/links/business_links.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

namespace {

using services::MyAPI;
using InviteJson = nlohmann::json;

InviteJson tokenBody(const QString& token) {
  return InviteJson{{"token", token.toStdString()}};
}
// Out of the coroutines: g++ 12 cannot build braced lists of literals inside one.
void sendConsent(bool accepted, bool later) {
  // The "later" field is present only when the user postponed, so a plain refusal and "Later" can
  // be told apart although both send accepted as false.
  nlohmann::ordered_json props{{"accepted", accepted}, {"via", "invite_link"}};
  if (later) props["later"] = true;
  services::AppActionEvents::send("business_invitation_consent", std::move(props));
}

}  // namespace

BusinessAcceptPageState::BusinessAcceptPageState(QObject* parent)
    : QObject(parent), russian_(Translations::instance().locale().startsWith(QLatin1String("ru"))) {
  services::AppActionEvents::screen("business_invite");
  revisionListener_ = MyAPI::accountRevision().addListener([this](int) { accountChanged(); });
}

// Running coroutines hold their own pointer to the life flag and can read it after the page is
// gone. The listener captures this, so it has to be removed here.
BusinessAcceptPageState::~BusinessAcceptPageState() {
  *life_ = false;
  MyAPI::accountRevision().removeListener(revisionListener_);
}

// Setting the same token again does not reload, which also covers an empty token on a new page.
void BusinessAcceptPageState::setToken(const QString& token) {
  if (token == token_) return;
  token_ = token;
  accountChanged();
}

bool BusinessAcceptPageState::signedIn() const {
  return MyAPI::auth();
}

QString BusinessAcceptPageState::company() const {
  return preview_ ? company::textAt(company::dataOf(*preview_), "company_name") : QString();
}

// Without an open consent nothing is stale. A consent asked at revision 4 is stale once the
// revision is 5.
bool BusinessAcceptPageState::consentStale() const {
  return consentRevision_ && *consentRevision_ != MyAPI::accountRevision().value();
}

void BusinessAcceptPageState::accountChanged() {
  // Outdates a load still under way even if load() below returns early, as it does when signed
  // out.
  ++loadGeneration_;
  preview_.reset();
  error_.reset();
  loading_ = false;
  busy_ = false;
  Q_EMIT changed();
  async::detach(load());
}

async::Task<> BusinessAcceptPageState::load() {
  if (!MyAPI::auth() || token_.isEmpty()) co_return;
  const auto life = life_;
  const int mine = ++loadGeneration_;
  const int revision = MyAPI::accountRevision().value();
  loading_ = true;
  Q_EMIT changed();
  // The life flag comes first: the short circuit keeps loadGeneration_ from being read on a
  // destroyed page.
  const auto current = [this, life, mine, revision] {
    return *life && mine == loadGeneration_ && revision == MyAPI::accountRevision().value();
  };
  try {
    const InviteJson preview = co_await MyAPI::businessRequest(
        QStringLiteral("/me/invitations/preview"), QStringLiteral("POST"), tokenBody(token_));
    if (current()) {
      preview_ = preview;
      qDebug().noquote() << QStringLiteral("[BUSINESS] invitation preview shown");
    }
  } catch (...) {
    // The failure is reported even when the load is outdated; only its text is held back from the
    // page.
    const QString text = BusinessErrors::report(std::current_exception(), "preview", "invitation");
    if (current()) error_ = text;
  }
  // An outdated load leaves loading_ alone, since the flag now belongs to the newer load or was
  // reset by accountChanged().
  if (!current()) co_return;
  loading_ = false;
  Q_EMIT changed();
}

void BusinessAcceptPageState::consentAsked() {
  consentRevision_ = MyAPI::accountRevision().value();
  // While the dialog is open the page counts as busy, so run() turns away a decline.
  busy_ = true;
  Q_EMIT changed();
}

async::Task<> BusinessAcceptPageState::consentAnsweredNow(bool accepted) {
  // Worked out before the reset below, because consentStale() compares against the stored
  // revision.
  const bool sameAccount = !consentStale() && MyAPI::auth();
  consentRevision_.reset();
  // Has to be cleared before run(), which returns at once while busy_ is set.
  busy_ = false;
  Q_EMIT changed();
  if (!sameAccount) co_return;
  sendConsent(accepted, false);
  if (accepted && preview_) co_await run("accept");
}

async::Task<> BusinessAcceptPageState::run(std::string action) {
  if (busy_ || !preview_ || !MyAPI::auth()) co_return;
  const auto life = life_;
  const int revision = MyAPI::accountRevision().value();
  // Loads do not matter here: an answer stays valid across a reload as long as the page, the
  // sign-in and the account are the same.
  const auto current = [life, revision] {
    return *life && MyAPI::auth() && revision == MyAPI::accountRevision().value();
  };
  const InviteJson id = preview_->contains("id") ? (*preview_)["id"] : InviteJson();
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  try {
    auto answer = BusinessState::answerInvitation(id, action);
    co_await std::move(answer);
    if (current()) co_await BusinessState::instance().refreshAfterChange();
    // Checked again because the account can change during the refresh; the link is then not
    // cleared on behalf of the new account.
    if (current()) {
      qDebug().noquote() << QStringLiteral("[BUSINESS] invitation answered: ") +
                                QString::fromStdString(action);
      busy_ = false;
      co_await finish();
      co_return;
    }
  } catch (...) {
    const QString text = BusinessErrors::report(std::current_exception(), action, "invitation");
    if (current()) error_ = text;
  }
  if (!*life) co_return;
  busy_ = false;
  Q_EMIT changed();
}

// The invitation itself is left unanswered: there is no answerInvitation() call, only the event
// and the clearing of the link.
async::Task<> BusinessAcceptPageState::laterNow() {
  sendConsent(false, true);
  co_await finish();
}

async::Task<> BusinessAcceptPageState::finish() {
  const auto life = life_;
  const int revision = MyAPI::accountRevision().value();
  // Copied because token_ can change during the wait below.
  const QString token = token_;
  auto& links = BusinessLinks::instance();
  bool cleared = false;
  try {
    cleared = co_await links.clear(links.generation(), token);
  } catch (const std::exception& e) {
    qWarning("[BUSINESS] the invitation could not be cleared: %s", e.what());
  }
  // If another link or account arrived while the old token was being cleared, the page stays open
  // for it. A failed clear keeps it open too.
  if (cleared && *life && revision == MyAPI::accountRevision().value() && token == token_)
    Q_EMIT closeRequested();
}

}  // namespace tolvan::app
