#pragma once

// The trial's own sign-in sheet: Google, e-mail sign-up or log in, with the
// test's time left or its end above. It signs nobody in: the caller opens
// the page for the choice.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopaySigninChoice { apple, google, email, login };
QString memberName(NopaySigninChoice choice);
// "apple", "google", "email_signup" or "email_login".
QString nopayAuthMethod(NopaySigninChoice choice);

// Flow B's texts in place of the default ones.
struct NopaySigninCopy {
  QString text, chip;
};

// {chipShown, chip, ending, title, text, textA, textBonus, textB, google, email, termsPrefix,
// terms, and, privacy, haveAccount, login}
QVariantMap nopaySigninModel(const NopayHomeView& view, const std::optional<NopaySigninCopy>& copy);

class NopaySigninState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* engine READ engine WRITE setEngine NOTIFY changed)
  // {text, chip} of a given copy, or empty.
  Q_PROPERTY(QVariantMap copy READ copy WRITE setCopy NOTIFY changed)
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopaySigninState(QObject* parent = nullptr) : QObject(parent) {}
  QObject* engine() const { return engine_.data(); }
  void setEngine(QObject* engine);
  QVariantMap copy() const { return copy_; }
  void setCopy(const QVariantMap& copy);
  QVariantMap view() const { return view_; }
  // "terms-of-use" or "privacy-policy" in the browser.
  Q_INVOKABLE void openSitePage(const QString& path);

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();
  QPointer<NopayEngine> engine_;
  QMetaObject::Connection listening_;
  QVariantMap copy_, view_;
};

async::Task<std::optional<NopaySigninChoice>> showNopaySignin(QQuickItem* context,
                                                              NopayEngine& engine,
                                                              std::optional<NopaySigninCopy> copy,
                                                              NpRegisterReason reason);

}  // namespace tolvan::nopay
