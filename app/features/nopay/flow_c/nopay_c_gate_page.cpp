/*
 * Shows the gate between flow C's two segments and carries the user's choice back to whoever
 * pushed the page. start() logs the gate and builds the texts once; close() takes a choice by
 * name, logs it and pops the route with that name. showNopayCGatePage() awaits the pop and turns
 * the name back into a choice, so the same words serve QML, the route result and part of the event
 * log.
 */
#include "app/features/nopay/flow_c/nopay_c_gate_page.h"

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_live.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

using screen_text::b;
using screen_text::t;

}  // namespace

// These words are what close() accepts and what the route returns, so renaming one means changing
// the QML that passes it as well.
QString memberName(NopayGateChoice choice) {
  switch (choice) {
    case NopayGateChoice::apple: return QStringLiteral("apple");
    case NopayGateChoice::google: return QStringLiteral("google");
    case NopayGateChoice::email: return QStringLiteral("email");
    case NopayGateChoice::keep: return QStringLiteral("keep");
    case NopayGateChoice::later: return QStringLiteral("later");
  }
  return {};
}

std::optional<NopayGateChoice> nopayGateChoiceNamed(const QString& name) {
  // Searching through memberName() keeps both directions in step, but a new choice must also join
  // this list or its name will not be recognised.
  for (NopayGateChoice c : {NopayGateChoice::apple, NopayGateChoice::google, NopayGateChoice::email,
                            NopayGateChoice::keep, NopayGateChoice::later})
    if (memberName(c) == name) return c;
  return std::nullopt;
}

bool nopayGateSignsIn(NopayGateChoice choice) {
  return choice == NopayGateChoice::apple || choice == NopayGateChoice::google ||
         choice == NopayGateChoice::email;
}

QVariantMap nopayGateModel(const NopayHomeView& view) {
  const std::int64_t m1 = view.bc ? view.bc->minutes : view.minutes;
  const std::int64_t m2 = view.bc ? view.bc->bonusMinutes : 25;
  QStringList chips;
  // Only passed or applied checks are listed; failed, pending and unverified ones are left out.
  // The measured speed joins them, and with no entry at all the checked block is hidden.
  for (const NopayChip& chip : view.chips)
    if (chip.state == NopayChipState::ok || chip.state == NopayChipState::applied)
      chips << npCheckName(chip.category, view.directCountryName);
  if (view.bc && view.bc->mbps) chips << b("c3_mbps", {{"n", QString::number(*view.bc->mbps)}});
  return {{"label", b("c5_label", {{"m", QString::number(m1)}})},
          {"title", b("c5_title")},
          {"checkedShown", !chips.isEmpty()},
          {"checkedTitle", b("c5_checked")},
          {"chips", chips},
          {"text", b("c5_text", {{"m", QString::number(m2)}})},
          {"google", t("with_google")},
          {"email", t("with_email")},
          {"keep", b("c5_keep")},
          {"later", t("not_now")},
          {"termsPrefix", t("terms_prefix")},
          {"terms", t("terms")},
          {"and", t("and")},
          {"privacy", t("privacy_accusative")}};
}

NopayCGatePageState::NopayCGatePageState(QObject* parent) : QObject(parent) {}
NopayCGatePageState::~NopayCGatePageState() = default;

void NopayCGatePageState::start(QQuickItem* page, QObject* engine) {
  // Keeps the gate events from being logged again by a repeated call.
  if (engine_) return;
  page_ = page;
  engine_ = &nopayEngineOf(engine);
  log_ = std::make_unique<NopayBcEvents>(engine_->sink());
  log_->screen(QStringLiteral("C5"));
  log_->gateShown();
  log_->registerGate();
  // A snapshot: the page does not listen to the engine, so checks that finish later do not appear
  // on it.
  view_ = nopayGateModel(engine_->view());
  Q_EMIT changed();
}

void NopayCGatePageState::close(const QString& name) {
  const std::optional<NopayGateChoice> choice = nopayGateChoiceNamed(name);
  // An unknown name is ignored before closed_ is set, so the page still accepts a valid one
  // afterwards. A second tap after a valid choice neither logs nor pops again.
  if (!choice || closed_ || !engine_) return;
  closed_ = true;
  const bool signsIn = nopayGateSignsIn(*choice);
  // Email logs the action "signin" and the attempt "email_signup", then pops "email". Google logs
  // "signin" and "google". Keep logs just "keep", with no sign-in attempt.
  log_->gateAction(signsIn ? QStringLiteral("signin") : memberName(*choice));
  if (signsIn)
    log_->authAttempt(*choice == NopayGateChoice::email ? QStringLiteral("email_signup")
                                                        : memberName(*choice));
  NopayRoutes::pop(page_.data(), memberName(*choice));
}

void NopayCGatePageState::openSitePage(const QString& path) {
  // Only the two pages the line links to.
  if (path == QLatin1String("terms-of-use") || path == QLatin1String("privacy-policy"))
    async::detach(openNopaySitePage(path));
}

app::PageSpec nopayCGatePage(NopayEngine& engine) {
  return {app::appQmlUrl(QStringLiteral("features/nopay/flow_c/NopayCGatePage.qml")),
          {{"engine", QVariant::fromValue<QObject*>(&engine)}}};
}

async::Task<std::optional<NopayGateChoice>> showNopayCGatePage(app::NavigatorState* navigator,
                                                               NopayEngine& engine) {
  if (navigator == nullptr) co_return std::nullopt;
  auto pushed = navigator->push(app::routes::kNopayGate, nopayCGatePage(engine));
  const QVariant result = co_await pushed;
  // A page closed without a result gives text that matches no choice, hence nullopt, as with a
  // null navigator. That stays distinct from an explicit "later".
  co_return nopayGateChoiceNamed(result.toString());
}

}  // namespace tolvan::nopay
