#pragma once

// The rules the checkout's QML components compute with, as the singleton
// CheckoutKit: column padding, method icons, the referral bonus split, the
// free tier's texts and the promo breakdown's rows.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "app/widgets/checkout/checkout_total_rows.h"

namespace tolvan::app {

// The icon of a web payment method, by its name in the icon set.
QString checkoutMethodIcon(const QString& methodId);

class CheckoutKit : public QObject {
  Q_OBJECT
 public:
  static CheckoutKit& instance();

  // Left and right padding of a checkout column in a window this wide.
  Q_INVOKABLE double columnPadding(double windowWidth) const;
  Q_INVOKABLE QString methodIcon(const QString& methodId) const {
    return checkoutMethodIcon(methodId);
  }
  // The word of the badge that stands for an icon of the set.
  Q_INVOKABLE QString iconBadge(const QString& icon) const;
  // {fromBalance, cash, after, full} as "$" texts, for the card's lines.
  Q_INVOKABLE QVariantMap referralBonus(double balance, double total) const;
  Q_INVOKABLE QString money(double amount) const;
  // `limits`: the free tier's limits as a map, or null.
  Q_INVOKABLE QString freeOfferSubtitle(const QVariant& limits) const;
  Q_INVOKABLE QStringList freeFactChips(const QVariant& limits) const;
  Q_INVOKABLE QString freeEntryLabel(const QVariant& limits) const;
  Q_INVOKABLE QString freeEntrySubtitle(const QVariant& limits) const;

  // {label, value, kind} per row, kind by its name ("before", "discount", "due").
  static QVariantList totalsForQml(const std::optional<std::vector<CheckoutTotalRow>>& rows);
};

}  // namespace tolvan::app
