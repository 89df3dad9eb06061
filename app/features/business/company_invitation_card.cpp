/*
 * Drives one invitation card for QML: it finds the invitation in the shared BusinessState, asks
 * for consent in a dialog and sends the answer through BusinessState. Accepting passes through
 * acceptNow, consentAsked and consentAnsweredNow to run, while declining goes straight to run. The
 * account revision taken at construction guards these steps, and busy_ keeps a second answer from
 * starting while one is open. Both listeners emit changed, which makes bindings read the shared
 * state again.
 */
#include "app/features/business/company_invitation_card.h"

#include <QDebug>

#include "app/features/business/business_errors.h"
#include "app/features/business/business_state.h"
#include "app/features/business/company_json.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

namespace {

using services::MyAPI;

// Out of the coroutines: g++ 12 cannot build braced lists of literals inside one.
void sendCardConsent(bool accepted) {
  services::AppActionEvents::send("business_invitation_consent",
                                  {{"accepted", accepted}, {"via", "business_page"}});
}

}  // namespace

CompanyInvitationCardState::CompanyInvitationCardState(QObject* parent)
    : QObject(parent),
      revision_(MyAPI::accountRevision().value()),
      russian_(Translations::instance().locale().startsWith(QLatin1String("ru"))) {
  // Steps still waiting when the revision moves return without touching busy_, so it is cleared
  // here. The signal also makes QML read current() again, which is now false.
  revisionListener_ = MyAPI::accountRevision().addListener([this](int) {
    error_.reset();
    busy_ = false;
    Q_EMIT changed();
  });
  stateListener_ = BusinessState::instance().changes.addListener([this](int) { Q_EMIT changed(); });
}

// Suspended coroutines hold their own reference to life_ and can read the flag after the card is
// gone. The listeners capture this, so they must be removed before it dangles.
CompanyInvitationCardState::~CompanyInvitationCardState() {
  *life_ = false;
  MyAPI::accountRevision().removeListener(revisionListener_);
  BusinessState::instance().changes.removeListener(stateListener_);
}

void CompanyInvitationCardState::setInvitationId(const QString& id) {
  if (id == invitationId_) return;
  invitationId_ = id;
  Q_EMIT changed();
}

// Returns a copy, which a caller can keep across a suspension while the shared list is refreshed.
// Ids match as text: a JSON number 42 fits the card's "42".
std::optional<nlohmann::json> CompanyInvitationCardState::invitation() const {
  for (const auto& i : BusinessState::instance().invitations())
    if (company::textAt(i, "id") == invitationId_) return i;
  return std::nullopt;
}

QString CompanyInvitationCardState::company() const {
  const auto i = invitation();
  return i ? company::textAt(company::dataOf(*i), "company_name") : QString();
}

bool CompanyInvitationCardState::current() const {
  return MyAPI::auth() && MyAPI::accountRevision().value() == revision_;
}

// Looks at the revision alone, whereas current() also requires a signed-in account.
bool CompanyInvitationCardState::consentStale() const {
  return MyAPI::accountRevision().value() != revision_;
}

async::Task<> CompanyInvitationCardState::acceptNow(QQuickItem* context) {
  if (!current() || busy_) co_return;
  const auto life = life_;
  // Sets busy_ before the dialog opens, so a second tap returns at the check above.
  consentAsked();
  const bool ru = russian_;
  ConfirmDialogOptions options;
  options.cancelText = ru ? QStringLiteral("Отмена") : QStringLiteral("Cancel");
  const QString body =
      ru ? QStringLiteral(
               "Компания видит устройства, состояние и нагрузку рабочего VPN. Если компания "
               "включит журнал доменов и IP назначения, приложение покажет условия перед "
               "подключением. Личные VPN, полные URL и содержимое запросов не передаются. "
               "Присоединиться?")
         : QStringLiteral(
               "The company can see work VPN devices, connection state and load. If it enables "
               "a destination host and IP journal, the app will explain it before connecting. "
               "Personal VPNs, full URLs and request contents are not shared. Join the company?");
  const QString confirm = ru ? QStringLiteral("Присоединиться") : QStringLiteral("Join");
  const QString title = ru ? QStringLiteral("Рабочий доступ") : QStringLiteral("Work access");
  const std::optional<bool> answer = co_await showAppConfirmDialog(
      context, body, QStringLiteral("companyInvitationJoin"), confirm, title, options);
  // The card may be destroyed while the dialog is open; life is a local copy, so this test touches
  // no member.
  if (!*life) co_return;
  // A dialog closed without an answer counts as a refusal.
  co_await consentAnsweredNow(answer.value_or(false));
}

void CompanyInvitationCardState::consentAsked() {
  if (!current() || busy_) return;
  busy_ = true;
  Q_EMIT changed();
}

async::Task<> CompanyInvitationCardState::consentAnsweredNow(bool accepted) {
  // After an account change the consent is neither reported nor used.
  if (!current()) co_return;
  // Has to drop before run, which returns at once while busy_ is set.
  busy_ = false;
  Q_EMIT changed();
  sendCardConsent(accepted);
  if (accepted) co_await run("accept");
}

async::Task<> CompanyInvitationCardState::run(std::string action) {
  const std::optional<nlohmann::json> invitation = this->invitation();
  if (!current() || busy_ || !invitation) co_return;
  const auto life = life_;
  // The life test comes first because current() reads a member and may run only while the card
  // exists.
  const auto stillCurrent = [this, life] { return *life && current(); };
  // The id is passed on with the JSON type it had in the list, not as the text used for matching.
  const nlohmann::json id = invitation->contains("id") ? (*invitation)["id"] : nlohmann::json();
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  try {
    auto answer = BusinessState::answerInvitation(id, action);
    co_await std::move(answer);
    qDebug().noquote() << QStringLiteral("[BUSINESS] invitation answered on the accounts page: ") +
                              QString::fromStdString(action);
    // The answered invitation leaves the list, and this card with it.
    if (stillCurrent()) co_await BusinessState::instance().refreshAfterChange();
  } catch (...) {
    // The failure is reported even when the card is gone; only error_ needs a live card of the
    // same account.
    const QString text = BusinessErrors::report(std::current_exception(), action, "invitation");
    if (stillCurrent()) error_ = text;
  }
  if (!stillCurrent()) co_return;
  busy_ = false;
  Q_EMIT changed();
}

}  // namespace tolvan::app
