#include "app/features/nopay/screens/nopay_unavailable.h"

#include <QPointer>

#include "app/features/nopay/flow_bc/nopay_bc_card.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"

namespace tolvan::nopay {

namespace {

const char* const kKinds[] = {"used",    "otherVpn", "hosting", "busy",
                              "ipLimit", "attemptsExhausted", "later"};
const char* const kActions[] = {"signin", "signup", "retry", "dismissed"};

NopayChoiceButton button(const QString& label, NopayUnavailableAction action,
                         NopayButtonStyle style, const QString& kind, QString key = {}) {
  if (key.isEmpty()) key = QStringLiteral("nopay-unavailable-%1-%2").arg(kind, label);
  return {npTr(label), key, memberName(action), style};
}

}  // namespace

QString memberName(NopayUnavailableKind kind) {
  return QString::fromLatin1(kKinds[static_cast<int>(kind)]);
}

QString memberName(NopayUnavailableAction action) {
  return QString::fromLatin1(kActions[static_cast<int>(action)]);
}

std::optional<NopayUnavailableAction> nopayUnavailableActionNamed(const QString& name) {
  for (int i = 0; i < 4; ++i)
    if (name == QLatin1String(kActions[i])) return static_cast<NopayUnavailableAction>(i);
  return std::nullopt;
}

std::optional<NopayUnavailableKind> nopayUnavailableFor(const NopayError& error) {
  switch (error.action()) {
    case NopayErrorAction::showUsed:
      return NopayUnavailableKind::used;
    case NopayErrorAction::showBusy:
      return NopayUnavailableKind::busy;
    case NopayErrorAction::showIpLimit:
      return NopayUnavailableKind::ipLimit;
    case NopayErrorAction::showAttemptsExhausted:
      return NopayUnavailableKind::attemptsExhausted;
    case NopayErrorAction::showHosting:
      return NopayUnavailableKind::hosting;
    default:
      return std::nullopt;
  }
}

NpUnavailable nopayUnavailableReason(NopayUnavailableKind kind) {
  switch (kind) {
    case NopayUnavailableKind::used:
      return NpUnavailable::used;
    case NopayUnavailableKind::otherVpn:
      return NpUnavailable::otherVpn;
    case NopayUnavailableKind::hosting:
      return NpUnavailable::hosting;
    case NopayUnavailableKind::busy:
    case NopayUnavailableKind::later:
      return NpUnavailable::busy;
    case NopayUnavailableKind::ipLimit:
    case NopayUnavailableKind::attemptsExhausted:
      return NpUnavailable::ipLimit;
  }
  return NpUnavailable::busy;
}

NopayChoiceBody nopayUnavailableBody(NopayUnavailableKind kind, bool signedIn, bool weekAvailable) {
  using K = NopayUnavailableKind;
  using A = NopayUnavailableAction;
  using S = NopayButtonStyle;
  const QString name = memberName(kind);
  NopayChoiceBody body;
  body.key = QStringLiteral("nopay-unavailable-") + name;
  struct Look {
    const char *icon, *title, *text;
    bool orange;
  };
  static const Look looks[] = {
      {"refresh", "used_title", "used_text", false},
      {"vpn_lock", "other_vpn_title", "other_vpn_text", true},
      {"dns", "hosting_title", "hosting_text", true},
      {"hourglass_top", "busy_title", "busy_text", false},
      {"card_off", "ip_limit_title", "ip_limit_text", true},
      {"card_off", "attempts_title", "attempts_text", true},
      {"clock", "later_title", "later_text", false},
  };
  const Look& look = looks[static_cast<int>(kind)];
  body.icon = QString::fromLatin1(look.icon);
  body.accent = look.orange ? NopayColors::orange : NopayColors::blue;
  body.title = npTr(QString::fromLatin1(look.title));
  body.text = npTr(kind == K::used && weekAvailable ? QStringLiteral("used_text_week")
                                                    : QString::fromLatin1(look.text));
  switch (kind) {
    case K::used:
    case K::ipLimit:
    case K::attemptsExhausted:
      if (signedIn) {
        body.buttons.push_back(button("ok", A::dismissed, S::primary, name));
      } else {
        body.buttons.push_back(button("login", A::signin, S::primary, name));
        body.buttons.push_back(button("sign_up", A::signup, S::outline, name));
      }
      break;
    case K::otherVpn:
      body.buttons.push_back(
          button("other_vpn_go", A::retry, S::primary, name, "nopay-other-vpn-continue"));
      break;
    case K::hosting:
      body.buttons.push_back(button("try_again", A::retry, S::primary, name));
      break;
    case K::busy:
    case K::later:
      body.buttons.push_back(button("ok", A::dismissed, S::primary, name));
      if (!signedIn) body.buttons.push_back(button("login", A::signin, S::quiet, name));
      break;
  }
  if (kind != K::busy && kind != K::later)
    body.buttons.push_back(button("cancel", A::dismissed, S::quiet, name));
  return body;
}

async::Task<NopayUnavailableAction> showNopayUnavailable(QQuickItem* context, NopayEngine& engine,
                                                         NopayUnavailableKind kind,
                                                         bool weekAvailable) {
  QPointer<NopayEngine> owner(&engine);
  NopayUiEvents& ui = nopayUiOf(engine);
  const NpSheet sheet =
      kind == NopayUnavailableKind::otherVpn ? NpSheet::otherVpn : NpSheet::unavailable;
  const NpUnavailable reason = nopayUnavailableReason(kind);
  ui.sheetOpened(sheet);
  ui.screen(NpScreen::a11, wireWord(reason));
  ui.unavailable(reason);
  const NopayChoiceBody body = nopayUnavailableBody(kind, engine.view().signedIn, weekAvailable);
  auto shown = showNopaySheet<QString>(context, nopayChoiceSheetUrl(), {{"body", body.toVariant()}});
  const std::optional<QString> picked = co_await shown;
  const NopayUnavailableAction action =
      nopayUnavailableActionNamed(picked.value_or(QString())).value_or(
          NopayUnavailableAction::dismissed);
  // The engine outlives its sheets; this only guards a test's early teardown.
  if (owner) nopayUiOf(*owner).sheetClosed(sheet, memberName(action));
  co_return action;
}

}  // namespace tolvan::nopay
