/*
 * Words the other-account sheet from what the live engine remembers of the refusal, opens it and
 * reduces its answer to sign in or dismissed. The body is a plain value built before the wait, so
 * the open sheet does not depend on the engine.
 */
#include "app/features/nopay/screens/nopay_other_account.h"

#include <QPointer>

#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/flow_bc/nopay_bc_card.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"

namespace tolvan::nopay {

QString nopayOtherAccountText(const std::optional<QString>& hint,
                              const std::optional<QString>& kind) {
  // The kind is checked first: a private relay gets its own wording, whatever the hint says.
  // Otherwise a hint is shown only if it carries the mask, so "  j***n " appears as "j***n". A
  // missing, blank or unmasked hint gives the text without a name, which keeps a full account name
  // off the screen.
  const QString trimmed = hint.value_or(QString()).trimmed();
  if (kind.value_or(QString()) == QLatin1String("apple_private"))
    return npTr(QStringLiteral("other_account_text_named"),
                {{"account", npTr(QStringLiteral("other_account_apple_private"))}});
  if (trimmed.contains(QLatin1String("***")))
    return npTr(QStringLiteral("other_account_text_named"), {{"account", trimmed}});
  return npTr(QStringLiteral("other_account_text"));
}

NopayChoiceBody nopayOtherAccountBody(const std::optional<QString>& hint,
                                      const std::optional<QString>& kind) {
  NopayChoiceBody body;
  body.key = QStringLiteral("nopay-other-account");
  body.icon = QStringLiteral("person");
  body.accent = NopayColors::orange;
  body.title = npTr(QStringLiteral("other_account_title"));
  body.text = nopayOtherAccountText(hint, kind);
  // The third value of each button is the answer the sheet returns. `showNopayOtherAccount`
  // compares it with "signin", so the two must change together.
  body.buttons = {{npTr(QStringLiteral("other_account_signin")),
                   QStringLiteral("nopay-other-account-signin"), QStringLiteral("signin"),
                   NopayButtonStyle::primary},
                  {npTr(QStringLiteral("cancel")), QStringLiteral("nopay-other-account-cancel"),
                   QStringLiteral("dismissed"), NopayButtonStyle::quiet}};
  return body;
}

async::Task<NopayOtherAccountAction> showNopayOtherAccount(QQuickItem* context,
                                                           NopayEngine& engine) {
  QPointer<NopayEngine> owner(&engine);
  NopayUiEvents& ui = nopayUiOf(engine);
  ui.sheetOpened(NpSheet::unavailable);
  ui.screen(NpScreen::a11, QStringLiteral("other_account"));
  std::optional<QString> hint, kind;
  // Without a live engine or a stored hint both values stay empty, and the sheet uses the plain
  // text.
  if (NopayLiveEngine* live = nopayLiveOf(engine); live && live->otherAccountHint()) {
    hint = live->otherAccountHint()->first;
    kind = live->otherAccountHint()->second;
  }
  auto shown = showNopaySheet<QString>(context, nopayChoiceSheetUrl(),
                                       {{"body", nopayOtherAccountBody(hint, kind).toVariant()}});
  const std::optional<QString> picked = co_await shown;
  // Only the exact word "signin" counts. Cancel and a sheet closed without an answer both become
  // `dismissed`, in the log as in the result.
  const bool signin = picked == QStringLiteral("signin");
  // The engine can go away during the wait; the closing is then not logged, but the caller still
  // gets the user's answer.
  if (owner)
    nopayUiOf(*owner).sheetClosed(NpSheet::unavailable, signin ? QStringLiteral("signin")
                                                               : QStringLiteral("dismissed"));
  co_return signin ? NopayOtherAccountAction::signin : NopayOtherAccountAction::dismissed;
}

}  // namespace tolvan::nopay
