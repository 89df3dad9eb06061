#include "app/features/nopay/screens/signin_sheet.h"

#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

const char* const kChoices[] = {"apple", "google", "email", "login"};

std::optional<NopaySigninCopy> copyOf(const QVariantMap& map) {
  if (!map.contains(QStringLiteral("text"))) return std::nullopt;
  return NopaySigninCopy{map.value(QStringLiteral("text")).toString(),
                         map.value(QStringLiteral("chip")).toString()};
}

}  // namespace

QString memberName(NopaySigninChoice choice) {
  return QString::fromLatin1(kChoices[static_cast<int>(choice)]);
}

QString nopayAuthMethod(NopaySigninChoice choice) {
  switch (choice) {
    case NopaySigninChoice::apple:
      return QStringLiteral("apple");
    case NopaySigninChoice::google:
      return QStringLiteral("google");
    case NopaySigninChoice::email:
      return QStringLiteral("email_signup");
    case NopaySigninChoice::login:
      return QStringLiteral("email_login");
  }
  return {};
}

QVariantMap nopaySigninModel(const NopayHomeView& view, const std::optional<NopaySigninCopy>& copy) {
  const bool ending = view.stage == NopayHomeStage::returnWindow || view.end.has_value() ||
                      (view.secondsLeft && *view.secondsLeft < 1);
  const bool running =
      view.stage == NopayHomeStage::running && view.secondsLeft && *view.secondsLeft >= 1;
  QString chip;
  if (ending)
    chip = npTr(QStringLiteral("notify_end_title"));
  else if (copy)
    chip = copy->chip;
  else
    chip = npTr(QStringLiteral("signin_running"), {{"time", npCountdown(view.secondsLeft.value_or(0))}});
  QVariantMap m{{"chipShown", ending || running || copy.has_value()},
                {"chip", chip},
                {"ending", ending},
                {"title", npTr(QStringLiteral("signin_title"))},
                {"google", npTr(QStringLiteral("with_google"))},
                {"email", npTr(QStringLiteral("with_email"))},
                {"termsPrefix", npTr(QStringLiteral("terms_prefix"))},
                {"terms", npTr(QStringLiteral("terms"))},
                {"and", npTr(QStringLiteral("and"))},
                {"privacy", npTr(QStringLiteral("privacy_accusative"))},
                {"haveAccount", npTr(QStringLiteral("have_account"))},
                {"login", npTr(QStringLiteral("login"))}};
  // One paragraph: either a plain text, or the default's three parts with the bonus in bold.
  if (ending)
    m.insert("text", npTr(QStringLiteral("end_text")));
  else if (copy)
    m.insert("text", copy->text);
  else
    m.insert("parts", QVariantList{npTr(QStringLiteral("signin_text_a")),
                                   npTr(QStringLiteral("signin_text_bonus")),
                                   npTr(QStringLiteral("signin_text_b"))});
  return m;
}

void NopaySigninState::setEngine(QObject* engine) {
  QObject::disconnect(listening_);
  engine_ = &nopayEngineOf(engine);
  listening_ = connect(engine_.data(), &NopayEngine::changed, this, &NopaySigninState::rebuild);
  rebuild();
}

void NopaySigninState::setCopy(const QVariantMap& copy) {
  copy_ = copy;
  rebuild();
}

void NopaySigninState::rebuild() {
  view_ = nopaySigninModel(engine_ ? engine_->view() : NopayHomeView::hidden(), copyOf(copy_));
  Q_EMIT changed();
}

void NopaySigninState::openSitePage(const QString& path) {
  async::detach(openNopaySitePage(path));
}

async::Task<std::optional<NopaySigninChoice>> showNopaySignin(QQuickItem* context,
                                                              NopayEngine& engine,
                                                              std::optional<NopaySigninCopy> copy,
                                                              NpRegisterReason reason) {
  QPointer<NopayEngine> owner(&engine);
  NopayUiEvents& ui = nopayUiOf(engine);
  ui.sheetOpened(NpSheet::signin);
  ui.screen(NpScreen::a6);
  ui.registerShown(reason);
  QVariantMap copyMap;
  if (copy) copyMap = {{"text", copy->text}, {"chip", copy->chip}};
  auto shown = showNopaySheet<QString>(
      context, app::appQmlUrl(QStringLiteral("features/nopay/screens/NopaySigninSheet.qml")),
      {{"engine", QVariant::fromValue<QObject*>(&engine)}, {"copy", copyMap}},
      {.scrolls = true, .tall = true});
  const std::optional<QString> picked = co_await shown;
  std::optional<NopaySigninChoice> choice;
  for (int i = 0; i < 4; ++i)
    if (picked == QLatin1String(kChoices[i])) choice = static_cast<NopaySigninChoice>(i);
  if (!owner) co_return choice;
  NopayUiEvents& after = nopayUiOf(*owner);
  after.sheetClosed(NpSheet::signin, choice ? memberName(*choice) : QStringLiteral("dismissed"));
  if (choice) after.authAttempt(nopayAuthMethod(*choice));
  co_return choice;
}

}  // namespace tolvan::nopay
