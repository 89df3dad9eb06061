/*
 * Runs checks of typed addresses for a sheet: start() picks the checker once, check() turns the
 * field's text into a detached run, and run() puts the answer on top of the results. The number
 * left is asked of the checker at each read and not kept here, so it follows the engine's own
 * count. busy_ lets one check run at a time, and changed() tells the sheet to read its properties
 * again.
 */
#include "app/features/nopay/flow_c/nopay_custom_check.h"

#include <QQuickItem>

#include "app/features/nopay/checks/nopay_checks.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_live.h"
#include "app/features/nopay/flow_c/nopay_c_checks_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

std::optional<NopayCustomChecker> nopayCustomCheckerOf(NopayEngine& engine) {
  NopayLiveEngine* live = nopayLiveOf(engine);
  if (live == nullptr) return std::nullopt;
  QPointer<NopayLiveEngine> held(live);
  // Both functions hold the engine weakly: once it is gone, left answers 0 and a check answers a
  // failure instead of reaching into a dead object.
  return NopayCustomChecker{
      [held] { return held ? held->bc().customChecksLeft() : 0; },
      [held](QString text) -> async::Task<NopayCheckResult> {
        if (!held) co_return NopayCheckResult{false, 0, QStringLiteral("gone")};
        auto checking = held->bc().checkSite(std::move(text));
        co_return co_await checking;
      }};
}

void NopayCustomCheckState::start(QObject* engine) {
  if (checker_) return;
  NopayEngine& e = nopayEngineOf(engine);
  checker_ = checkerFor ? checkerFor(e) : nopayCustomCheckerOf(e);
  Q_EMIT changed();
}

int NopayCustomCheckState::left() const {
  return checker_ ? std::max(0, checker_->left()) : 0;
}

QString NopayCustomCheckState::status() const {
  // A bad address outranks the count and stays shown until a check starts.
  if (error_) return *error_;
  if (left() < 1) return npBcTr(QStringLiteral("c3_custom_none"));
  return npBcTr(QStringLiteral("c3_custom_left"), {{"n", QString::number(left())}});
}

QVariantMap NopayCustomCheckState::texts() const {
  return {{"title", npBcTr(QStringLiteral("c3_custom"))},
          {"hint", npBcTr(QStringLiteral("c3_custom_hint"))},
          {"go", npBcTr(QStringLiteral("c3_custom_go"))},
          {"note", npBcTr(QStringLiteral("c3_custom_note"))}};
}

void NopayCustomCheckState::check(const QString& raw) {
  const QString text = raw.trimmed();
  if (!checker_ || busy_ || text.isEmpty()) return;
  // The address is judged before the count, so a bad one sets the error even with no checks left.
  const std::optional<QUrl> url = NopayChecks::parseCustomAddress(text);
  if (!url) {
    error_ = npBcTr(QStringLiteral("c3_custom_bad"));
    Q_EMIT changed();
    return;
  }
  if (left() < 1) return;
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  // The result is labelled with the host, or with the typed text when the parsed address has none.
  async::detach(run(text, url->host().isEmpty() ? text : url->host()));
}

async::Task<> NopayCustomCheckState::run(QString text, QString label) {
  const std::weak_ptr<bool> alive = alive_;
  // The check counts even when the sheet closes first; its result is dropped then.
  auto checking = checker_->check(std::move(text));
  const NopayCheckResult result = co_await checking;
  // alive_ has no other owner, so the weak pointer expires with the object and no member is
  // touched after that.
  if (alive.expired()) co_return;
  busy_ = false;
  results_.prepend(QVariantMap{
      {"label", label},
      {"ok", result.ok},
      {"text", result.ok ? npBcTr(QStringLiteral("c3_custom_ok"),
                                  {{"t", npTr(QStringLiteral("sec"), {{"s", nopayCheckSeconds(result.ms)}})}})
                         : npBcTr(QStringLiteral("c3_custom_fail"))}});
  Q_EMIT changed();
  Q_EMIT checked();
}

async::Task<> showNopayCustomCheck(QQuickItem* context, NopayEngine& engine) {
  auto shown = showNopaySheetValue(
      context, app::appQmlUrl(QStringLiteral("features/nopay/flow_c/NopayCustomCheckSheet.qml")),
      {{"engine", QVariant::fromValue<QObject*>(&engine)}});
  co_await shown;
}

}  // namespace tolvan::nopay
