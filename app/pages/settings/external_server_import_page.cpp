/*
 * Turns link text into a payload and claims that payload for the account. Typed and pasted text
 * both end in read_, which sets payload_ and error_ together; connect_ then detaches claim. The
 * claim runs in a fixed order: sign-in if needed, the claim request, clearing the stored link,
 * refreshing the services and the close request. busy_ blocks new input and a second claim
 * throughout.
 */
#include "app/pages/settings/external_server_import_page.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/localization/translations.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_deployment.h"
#include "app/services/external_server_links.h"
#include "app/services/my_api.h"
#include "platform/async/guard.h"

namespace tolvan::app {

using services::ExternalServerLinks;
using services::MyAPI;

ExternalServerImportPageState::ExternalServerImportPageState(QObject* parent) : QObject(parent) {}

void ExternalServerImportPageState::setInitialPayload(const QString& payload) {
  payload_ = payload.isEmpty() ? std::nullopt : std::optional<QString>(payload);
  // Without a payload the page opens on the input, with one on the confirmation.
  editing_ = !payload_;
  Q_EMIT changed();
}

QString ExternalServerImportPageState::host() const {
  if (!payload_) return {};
  try {
    return ExternalServerLinks::host(*payload_);
  } catch (const std::exception&) {
    // A payload that host() rejects gives an empty name, so the exception does not escape into a
    // property read.
    return {};
  }
}

void ExternalServerImportPageState::setEditing(bool editing) {
  if (editing == editing_ || busy_) return;
  editing_ = editing;
  Q_EMIT changed();
}

QString ExternalServerImportPageState::linkHint() const {
  return QStringLiteral("https://%1/connect#…").arg(services::ApiDeployment::current().siteHost);
}

void ExternalServerImportPageState::read_(const QString& input) {
  const QString text = input.trimmed();
  if (text.isEmpty()) {
    payload_.reset();
    error_.reset();
  } else {
    payload_ = ExternalServerLinks::payloadFromText(text);
    if (payload_)
      error_.reset();
    else
      error_ = app::tr(QStringLiteral("external_server_invalid"));
  }
  Q_EMIT changed();
}

void ExternalServerImportPageState::inputChanged(const QString& text) {
  // The text is remembered even during a claim; only reading it into a payload is skipped.
  linkText_ = text;
  if (!busy_) read_(text);
}

void ExternalServerImportPageState::pasteFromClipboard_() {
  if (busy_) return;
  const QString text = QGuiApplication::clipboard()->text().trimmed();
  if (text.isEmpty()) return;
  linkText_ = text;
  // Typed text is already in the input, so only a paste has to announce the new linkText_.
  Q_EMIT linkTextChanged();
  read_(text);
}

void ExternalServerImportPageState::setBusy(bool busy) {
  busy_ = busy;
  Q_EMIT changed();
}

void ExternalServerImportPageState::connect_() {
  if (busy_ || !payload_) return;
  async::detach(claim());
}

async::Task<> ExternalServerImportPageState::claim() {
  // Checked again here because claim() is public and can be awaited without connect_.
  if (busy_ || !payload_) co_return;
  // A copy, since setInitialPayload can replace payload_ while the sign-in page is open.
  const QString payload = *payload_;
  setBusy(true);
  error_.reset();
  Q_EMIT changed();
  try {
    if (!MyAPI::auth()) {
      std::optional<bool> signedIn;
      if (openLoginPage) {
        auto login = openLoginPage();
        // guard() yields an empty result once the page is gone, and from then on no member may be
        // touched.
        auto shown = co_await async::guard(this, std::move(login));
        if (!shown) co_return;  // the page is gone
        signedIn = *shown;
      }
      // Without an opener signedIn stays empty, which also differs from true. The guest gets no
      // error text and can press again.
      if (signedIn != true) {
        setBusy(false);
        co_return;
      }
    }
    auto request = MyAPI::claimExternalServer(payload);
    auto claimed = co_await async::guard(this, std::move(request));
    if (!claimed) co_return;
    if (!claimed->isSuccess()) {
      error_ = claimed->message;
      setBusy(false);
      co_return;
    }
    // Reached only after a successful claim; a refused one has returned above, without clearing
    // the link.
    auto clearing = ExternalServerLinks::instance().clear();
    const bool cleared = co_await async::guard(this, std::move(clearing));
    if (!cleared) co_return;
    auto refreshing = services::ActiveServicesCacheService::instance().requestRefresh();
    const bool refreshed = co_await async::guard(this, std::move(refreshing));
    if (!refreshed) co_return;
    // busy_ is still set while the close request goes out, so no second claim can start from it.
    Q_EMIT closeRequested(true);
    setBusy(false);
  } catch (...) {
    // Only reached while the page lives: guard() drops failures after that.
    setBusy(false);
    throw;
  }
}

}  // namespace tolvan::app
