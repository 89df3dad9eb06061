/*
 * Drives the page for a share invitation from its first show to its close. shown() starts load_(),
 * which fills preview_ for a signed-in user; body() then picks the view, and the text getters
 * derive their strings from preview_. accept_() claims the token, refreshes the service cache and
 * clears the pending token before it asks to close, while signIn_() runs load_() again after a
 * successful login. Each coroutine copies life_ before its first await and checks the copy before
 * it next uses a member, because the page may be gone by then.
 */
#include "app/features/account/accept_share_page.h"

#include <qcoro/qcorotimer.h>
#include <QDebug>
#include <QRegularExpression>
#include <QStringList>

#include "app/features/account/account_routes.h"
#include "app/features/links/share_links.h"
#include "app/localization/translations.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

QString t(const QString& key, const QVariantMap& args = {}) {
  return Translations::instance().t(key, args);
}

// Rows listed before the rest become a count: with 8 services, services() returns 6 rows and
// moreServices() returns "+2".
constexpr int kShownServices = 6;

}  // namespace

AcceptSharePageState::AcceptSharePageState(QObject* parent) : QObject(parent) {}

void AcceptSharePageState::setToken(const QString& token) {
  if (token_ == token) return;
  token_ = token;
  Q_EMIT changed();
}

bool AcceptSharePageState::signedIn() const {
  return MyAPI::auth();
}

// The order of the tests matters. Loading wins over the rest, and a signed-out user gets the
// sign-in view although preview_ is empty too, so "error" is left for a signed-in user without a
// preview. A refused claim keeps preview_, so the body stays "preview" after it.
QString AcceptSharePageState::body() const {
  if (loading_) return QStringLiteral("loading");
  if (!signedIn()) return QStringLiteral("signIn");
  if (!preview_) return QStringLiteral("error");
  return QStringLiteral("preview");
}

QString AcceptSharePageState::avatarOf(const QString& maskedEmail) {
  static const QRegularExpression other(QStringLiteral("[^A-Za-z\u0410-\u044F0-9]"));
  QString kept = maskedEmail;
  kept.remove(other);
  return kept.isEmpty() ? QStringLiteral("?") : kept.left(1).toUpper();
}

QString AcceptSharePageState::avatar() const {
  return avatarOf(preview_ ? QString::fromStdString(preview_->ownerEmailMasked) : QString());
}

QString AcceptSharePageState::title() const {
  if (!preview_) return {};
  const QVariantMap args{
      {QStringLiteral("owner"), QString::fromStdString(preview_->ownerEmailMasked)}};
  return t(preview_->scope == models::ShareScope::account ? QStringLiteral("accept_title_account")
                                                          : QStringLiteral("accept_title"),
           args);
}

// Empty for a share of a single service. The count is the full number of services, not the capped
// number of rows.
QString AcceptSharePageState::scopeLine() const {
  if (!preview_ || preview_->scope != models::ShareScope::account) return {};
  return t(QStringLiteral("accept_scope_account"),
           {{QStringLiteral("count"), QString::number(preview_->services.size())}});
}

QVariantList AcceptSharePageState::services() const {
  QVariantList rows;
  if (!preview_) return rows;
  for (size_t i = 0; i < preview_->services.size() && i < kShownServices; ++i) {
    const auto& s = preview_->services[i];
    QStringList protocols;
    for (size_t p = 0; p < s.protocols.size() && p < 4; ++p)
      protocols << QString::fromStdString(s.protocols[p]);
    rows.push_back(
        QVariantMap{{QStringLiteral("location"), QString::fromStdString(s.location)},
                    {QStringLiteral("protocols"), protocols.join(QStringLiteral(" \u00B7 "))}});
  }
  return rows;
}

QString AcceptSharePageState::moreServices() const {
  if (!preview_ || preview_->services.size() <= kShownServices) return {};
  return QStringLiteral("+") + QString::number(preview_->services.size() - kShownServices);
}

// started_ is not reset, so a repeated call does nothing; signIn_() reloads by calling load_()
// directly.
void AcceptSharePageState::shown() {
  if (started_) return;
  started_ = true;
  qDebug().noquote() << "[ACCEPT SHARE] page shown";
  async::detach(load_());
}

async::Task<> AcceptSharePageState::load_() {
  auto life = life_;
  // Being signed out is not a failure: no request is sent and error_ stays as it was, and ending
  // the loading lets body() return "signIn".
  if (!MyAPI::auth()) {
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  auto reading = MyAPI::previewShareInvite(token_);
  auto result = co_await std::move(reading);
  if (!*life) co_return;
  loading_ = false;
  // A success without data counts as a failure, since there would be nothing to preview.
  if (result.isSuccess() && result.data) {
    preview_ = std::move(result.data);
    error_.reset();
  } else {
    error_ = result.message;
  }
  qDebug().noquote() << "[ACCEPT SHARE] body" << body();
  Q_EMIT changed();
}

void AcceptSharePageState::accept() {
  async::detach(accept_());
}

async::Task<> AcceptSharePageState::accept_() {
  // Ignores a second tap while a claim is running and during the pause after a successful one.
  if (accepting_ || accepted_) co_return;
  auto life = life_;
  accepting_ = true;
  error_.reset();
  Q_EMIT changed();
  auto claiming = MyAPI::claimShareInvite(token_);
  auto result = co_await std::move(claiming);
  if (!*life) co_return;
  if (!result.isSuccess() || !result.data) {
    // Opens the guard above again, so the same token can be claimed once more.
    accepting_ = false;
    error_ = result.message;
    qDebug().noquote() << "[ACCEPT SHARE] claim refused";
    Q_EMIT changed();
    co_return;
  }
  const models::ShareClaimResult& claim = *result.data;
  services::AppActionEvents::send(
      "share_invite_accepted",
      {{"share_id", claim.shareId},
       {"scope", claim.scope == models::ShareScope::account ? "account" : "service"},
       {"services", claim.serviceIds.size()}});
  // Neither the refresh nor the clearing needs the page, so life_ is checked only after both. A
  // page closed midway still leaves the cache refreshed and the used token cleared.
  auto refreshing = services::ActiveServicesCacheService::instance().requestRefresh();
  co_await std::move(refreshing);
  auto clearing = ShareLinks::instance().clearPendingToken();
  co_await std::move(clearing);
  if (!*life) co_return;
  accepting_ = false;
  accepted_ = true;
  qDebug().noquote() << "[ACCEPT SHARE] accepted";
  Q_EMIT changed();
  co_await QCoro::sleepFor(acceptedPause);
  if (*life) Q_EMIT closeRequested(true);
}

void AcceptSharePageState::signIn() {
  async::detach(signIn_());
}

async::Task<> AcceptSharePageState::signIn_() {
  auto life = life_;
  auto pushed = account::push(account::kLoginRoute);
  const QVariant result = co_await std::move(pushed);
  // Only a real boolean true counts as a login. A page popped without a result gives an invalid
  // QVariant, and the sign-in view stays.
  if (!*life || !(result.typeId() == QMetaType::Bool && result.toBool())) co_return;
  // load_() only ever sets this flag to false, so it has to be raised here for the page to show
  // loading again.
  loading_ = true;
  Q_EMIT changed();
  auto loading = load_();
  co_await std::move(loading);
}

void AcceptSharePageState::dismiss() {
  async::detach(dismiss_());
}

async::Task<> AcceptSharePageState::dismiss_() {
  auto life = life_;
  const char* state = !MyAPI::auth() ? "signed_out" : !preview_ ? "invalid" : "preview";
  services::AppActionEvents::send("share_invite_declined", {{"state", state}});
  auto clearing = ShareLinks::instance().clearPendingToken();
  co_await std::move(clearing);
  if (*life) Q_EMIT closeRequested(false);
}

}  // namespace tolvan::app
