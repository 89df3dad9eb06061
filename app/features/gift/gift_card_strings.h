#pragma once

// The texts of a gift card in the card's own language, which need not be
// the app's. Only the twelve card languages load, each at most once per
// process; a language that does not load leaves the card on the app's own
// texts and the term as the bare number.

#include <QString>
#include <QVariantMap>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class GiftCardStrings {
 public:
  // The card languages, in the language menu's order.
  static const QStringList& languages();
  // The texts of `lang`; none for another language or an unreadable asset
  // (tried again on the next call).
  static async::Task<std::optional<QVariantMap>> load(QString lang);
  // The text under a key ("a.b.c" walks nested maps; a flat key is taken whole).
  static std::optional<QString> lookup(const std::optional<QVariantMap>& strings, const QString& key);
  // "3 months" in the card's language, else the bare number.
  static QString term(const std::optional<QVariantMap>& strings, const QString& lang, int months);
  // The card's text of `key` with its named values, else the app's own.
  static QString text(const std::optional<QVariantMap>& strings, const QString& key,
                      const QVariantMap& values = {});
  static void clearCacheForTesting();
};

}  // namespace tolvan::app
