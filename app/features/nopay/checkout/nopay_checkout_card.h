#pragma once

// The card the subscription page shows above its order when it sells a tested
// location: the location with the test's end, for a pair the choice between
// both VPNs and the exit alone, the switch that keeps the home country direct,
// and a note on methods that charge in another currency.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <optional>

#include "app/features/nopay/checkout/nopay_checkout_context.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayCheckoutCard {
 public:
  // "nopay.a4." + key in the app's language.
  static QString tr4(const QString& key, const QVariantMap& args = {});
  // The direct country's name: the view's, else the code's in the UI language, else the code.
  static QString directCountryName(const app::NopayCheckoutContext& checkout,
                                   const NopayHomeView& view);
  // The user asked for an entry in flow B's or C's quiz.
  static bool chosen(const NopayHomeView& view);
  // What the card shows, with the choice as it stands:
  // {fromTest, changeLabel, row{title, city, entry, flag, until, split},
  //  directShown, directFlag, directText, directOn,
  //  pairShown, chosenShown, chosenText, pairText, exitOnlyLabel, currencyNote, currencyText}
  static QVariantMap model(const app::NopayCheckoutContext& checkout, const NopayHomeView& view,
                           bool currencyNote);
};

class NopayCheckoutCardState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
  Q_PROPERTY(bool currencyNote READ currencyNote WRITE setCurrencyNote NOTIFY changed)

 public:
  explicit NopayCheckoutCardState(QObject* parent = nullptr) : QObject(parent) {}
  ~NopayCheckoutCardState() override;

  // `checkout` holds the page's NopayCheckoutContextPtr.
  Q_INVOKABLE void start(QQuickItem* card, const QVariant& checkout);
  QVariantMap view() const { return view_; }
  bool currencyNote() const { return currencyNote_; }
  void setCurrencyNote(bool on);

  Q_INVOKABLE void change();
  Q_INVOKABLE void setDirect(bool on);
  Q_INVOKABLE void flipDirect() { setDirect(!view_.value(QStringLiteral("directOn")).toBool()); }
  Q_INVOKABLE void exitOnly();

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();
  async::Task<> askExitOnly();

  QPointer<QQuickItem> card_;
  app::NopayCheckoutContextPtr checkout_;
  std::optional<int> listener_;
  QVariantMap view_;
  bool currencyNote_ = false;
  bool asking_ = false;
};

}  // namespace tolvan::nopay
