/*
 * Backs the page of one company: it reads grants live from `BusinessState`, loads the user's
 * requests itself, and sends new ones. Every coroutine checks after its await that the model still
 * exists, that the account is unchanged and, through a generation counter, that no newer call has
 * replaced it. Changes to the shared state are passed on as `changed`, so the page reads its
 * properties again.
 */
#include "app/features/business/company_details.h"

#include <QDebug>
#include <QVariantMap>

#include "app/features/business/business_errors.h"
#include "app/features/business/business_state.h"
#include "app/features/business/company_json.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"

namespace tolvan::app {

namespace {

using company::dataOf;
using company::textAt;
using services::MyAPI;
using Json = nlohmann::json;

// Consent counts only for a slow-speed report: a general message with the box ticked still sends
// `diagnostics_consent` false.
Json requestBody(const QString& organization, bool report, const QString& text, bool consent) {
  return Json{{"organization_id", organization.toStdString()},
              {"subject", report ? "slow_speed" : "general"},
              {"body", text.toStdString()},
              {"diagnostics_consent", report && consent}};
}

}  // namespace

// `revision` is the one the caller saw when the company was picked. If the account has changed
// since, `current` is false from the start and `loadRequests` returns without a request.
CompanyDetailsModel::CompanyDetailsModel(Json company, int revision, QObject* parent)
    : QObject(parent), company_(std::move(company)), revision_(revision) {
  services::AppActionEvents::screen("business_company");
  qDebug().noquote() << QStringLiteral("[BUSINESS] company details shown");
  revisionListener_ = MyAPI::accountRevision().addListener([this](int) { accountChanged(); });
  stateListener_ = BusinessState::instance().changes.addListener([this](int) { Q_EMIT changed(); });
  async::detach(loadRequests());
}

// Suspended coroutines hold their own copy of `life_` and see the false value before they touch
// the model. The listeners capture `this`, so they must be removed here.
CompanyDetailsModel::~CompanyDetailsModel() {
  *life_ = false;
  MyAPI::accountRevision().removeListener(revisionListener_);
  BusinessState::instance().changes.removeListener(stateListener_);
}

bool CompanyDetailsModel::current() const {
  return MyAPI::auth() && MyAPI::accountRevision().value() == revision_;
}

QString CompanyDetailsModel::companyId() const {
  return textAt(company_, "id");
}

QString CompanyDetailsModel::name() const {
  return textAt(company_, "name");
}

void CompanyDetailsModel::accountChanged() {
  // Makes a running `loadRequests` drop its reply; sends and replies in progress are stopped by
  // `current`.
  ++requestsGeneration_;
  text_.clear();
  requests_.clear();
  consent_ = false;
  sending_ = false;
  message_.reset();
  replies_.reset();
  Q_EMIT changed();
}

// Built afresh on each read from the shared grants, so it follows every reload. A grant without a
// VPN name is listed as "VPN", and one without a readable limit gets an empty `speedLimit`.
QVariantList CompanyDetailsModel::grants() const {
  QVariantList out;
  for (const auto& g : BusinessState::instance().vpnGrants()) {
    if (textAt(g, "organization_id") != companyId()) continue;
    const Json* vpn = g.contains("vpn") ? &g["vpn"] : nullptr;
    QString vpnName = vpn ? textAt(dataOf(*vpn), "name") : QString();
    const auto limit = BusinessState::speedLimitOfGrant(g);
    out << QVariantMap{
        {"name", vpnName.isEmpty() ? QStringLiteral("VPN") : vpnName},
        {"from", app::tr(QStringLiteral("business_vpn_from"), {{"company", name()}})},
        {"speedLimit",
         limit ? app::tr(QStringLiteral("speed_limit_company_limited"),
                         {{"value", services::speedLimitValueText(limit->downloadKbps,
                                                                  limit->uploadKbps)}})
               : QString()}};
  }
  return out;
}

bool CompanyDetailsModel::grantsVpn() const {
  return !grants().isEmpty();
}

QString CompanyDetailsModel::noVpnBody() const {
  const QString role = textAt(company_, "role");
  return app::tr(role == QLatin1String("owner") || role == QLatin1String("admin")
                     ? QStringLiteral("business_company_no_vpn_admin_body")
                     : QStringLiteral("business_company_no_vpn_body"));
}

// Gives one row per entry of `requests_` in the same order, because `showRepliesNow` uses the row
// number as an index into that list.
QVariantList CompanyDetailsModel::requests() const {
  QVariantList out;
  for (const auto& r : requests_) {
    const Json& data = dataOf(r);
    const QString subject = textAt(data, "subject");
    const QString status = textAt(data, "status");
    // Known subjects are translated, so "slow_speed" uses the key
    // `business_request_subject_slow_speed`; an unknown one is shown as received. An unknown
    // status leaves the status text empty.
    QString title = subject;
    if (subject == QLatin1String("slow_speed") || subject == QLatin1String("general")) {
      const QString subjectKey = QStringLiteral("business_request_subject_") + subject;
      title = app::tr(subjectKey);
    }
    QString statusText;
    if (status == QLatin1String("open") || status == QLatin1String("in_progress") ||
        status == QLatin1String("resolved")) {
      const QString statusKey = QStringLiteral("business_request_status_") + status;
      statusText = app::tr(statusKey);
    }
    out << QVariantMap{{"title", title}, {"status", statusText}};
  }
  return out;
}

void CompanyDetailsModel::setText(const QString& text) {
  // Edits are ignored during a send, so clearing the text on success cannot discard something
  // typed meanwhile.
  if (sending_ || text_ == text) return;
  // Keeps the first 5000 UTF-16 units; the signal after it lets the page show the shortened text.
  text_ = text.left(5000);
  Q_EMIT changed();
}

void CompanyDetailsModel::setDiagnosticsConsent(bool on) {
  if (sending_ || consent_ == on) return;
  consent_ = on;
  Q_EMIT changed();
}

QStringList CompanyDetailsModel::replies() const {
  return current() && replies_ ? *replies_ : QStringList();
}

void CompanyDetailsModel::closeReplies() {
  replies_.reset();
  Q_EMIT changed();
}

async::Task<> CompanyDetailsModel::loadRequests() {
  if (!current()) co_return;
  const auto life = life_;
  // The latest call wins: if a second load starts while the first waits, the first finds 2 instead
  // of its 1 and drops its reply.
  const int mine = ++requestsGeneration_;
  try {
    const Json reply = co_await MyAPI::businessRequest(QStringLiteral("/me/requests"));
    // `*life` must be tested first, since the other two conditions read members of a model that
    // may be gone.
    if (!*life || !current() || mine != requestsGeneration_) co_return;
    std::vector<Json> mineOnly;
    for (auto& item : BusinessState::itemsOf(reply))
      if (textAt(item, "organization_id") == companyId()) mineOnly.push_back(std::move(item));
    requests_ = std::move(mineOnly);
    Q_EMIT changed();
  } catch (...) {
    // The list stays as it was.
  }
}

async::Task<> CompanyDetailsModel::sendNow() {
  const QString body = text_.trimmed();
  // Text of spaces only counts as empty, and a second call during a send returns without sending.
  if (!current() || sending_ || body.isEmpty()) co_return;
  const auto life = life_;
  const int mine = ++sendGeneration_;
  const int revision = revision_;
  // Decided before the await, so the subject matches the form as it was when the user sent it,
  // even if the grants change meanwhile.
  const bool report = grantsVpn();
  sending_ = true;
  Q_EMIT changed();
  // `life` is captured by value and tested first, so the check itself is valid after the model's
  // destruction.
  const auto stillMine = [this, life, mine, revision] {
    return *life && current() && revision == revision_ && mine == sendGeneration_;
  };
  try {
    co_await MyAPI::businessRequest(QStringLiteral("/me/requests"), QStringLiteral("POST"),
                                    requestBody(companyId(), report, body, consent_));
    if (stillMine()) {
      qDebug().noquote() << QStringLiteral("[BUSINESS] request sent");
      message_ = app::tr(QStringLiteral("business_report_sent"));
      messageIsError_ = false;
      text_.clear();
      Q_EMIT changed();
      // Fetches the list again so the new request appears. `loadRequests` swallows its own
      // failures, so a failed reload does not turn the sent message into an error.
      co_await loadRequests();
    }
  } catch (...) {
    // Runs before the check, so a failure is reported even when the page is gone; only showing the
    // text needs the model. The typed text is kept for another try.
    const QString text = BusinessErrors::report(std::current_exception(), "request", "company");
    if (stillMine()) {
      message_ = text;
      messageIsError_ = true;
    }
  }
  // Checked again because the model may have gone during either await. After an account change
  // `sending_` is already false.
  if (!*life || !current()) co_return;
  sending_ = false;
  Q_EMIT changed();
}

async::Task<> CompanyDetailsModel::showRepliesNow(int index) {
  if (!current() || index < 0 || index >= static_cast<int>(requests_.size())) co_return;
  const auto life = life_;
  // Opening row 0 and then row 2 gives numbers 1 and 2, so a late answer for row 0 is dropped.
  const int mine = ++repliesGeneration_;
  // Copied, because `requests_` may be replaced during the await.
  const Json request = requests_[index];
  const auto stillMine = [this, life, mine] {
    return *life && current() && mine == repliesGeneration_;
  };
  try {
    const Json reply = co_await MyAPI::businessRequest(
        MyAPI::businessPath(QStringLiteral("/me/requests/"), textAt(request, "id"),
                            QStringLiteral("/comments")));
    if (!stillMine()) co_return;
    // The request's own body comes first, then the comments in the order received.
    QStringList texts{textAt(dataOf(request), "body")};
    for (const auto& comment : BusinessState::itemsOf(reply)) texts << textAt(dataOf(comment), "body");
    replies_ = texts;
    Q_EMIT changed();
  } catch (...) {
    const QString text = BusinessErrors::report(std::current_exception(), "replies", "company");
    // On failure `replies_` is left as it was, so texts already open stay visible beside the
    // error.
    if (stillMine()) {
      message_ = text;
      messageIsError_ = true;
      Q_EMIT changed();
    }
  }
}

}  // namespace tolvan::app
