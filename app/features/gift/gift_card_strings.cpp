/*
 * Resolves a gift card's texts against per-language string tables held in one process-wide map. A
 * caller awaits load() first and then passes the optional table it got to term() or text(), which
 * both search it through lookup(). An empty optional is a valid argument throughout and leads to
 * the fallbacks. The map is read and written without a lock, so the calls belong on one thread.
 */
#include "app/features/gift/gift_card_strings.h"

#include <map>

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"

namespace tolvan::app {

namespace {

std::map<QString, QVariantMap>& cache() {
  static std::map<QString, QVariantMap> loaded;
  return loaded;
}

// Swaps each "{name}" for its value, so "For {name}" with name = Ann gives "For Ann". A
// placeholder without a value stays in the text as it is.
QString filled(QString text, const QVariantMap& values) {
  for (auto it = values.begin(); it != values.end(); ++it)
    text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
  return text;
}

}  // namespace

const QStringList& GiftCardStrings::languages() {
  static const QStringList list{"en", "ru", "zh", "pt", "es", "de",
                                "fr", "tr", "it", "id", "ur", "ar"};
  return list;
}

async::Task<std::optional<QVariantMap>> GiftCardStrings::load(QString lang) {
  if (const auto it = cache().find(lang); it != cache().end()) co_return it->second;
  // The language names an asset only when it is one of the card languages:
  // a gift's language comes from whoever bought it, and "../x" must read nothing.
  if (!languages().contains(lang)) co_return std::nullopt;
  try {
    QVariantMap strings = Translations::loadAsset(lang);
    // An empty table is not stored: the cache check above returns whatever it finds, so storing it
    // would make one failed read permanent.
    if (strings.isEmpty()) co_return std::nullopt;
    cache()[lang] = strings;
    co_return strings;
  } catch (...) {
  }
  co_return std::nullopt;
}

std::optional<QString> GiftCardStrings::lookup(const std::optional<QVariantMap>& strings,
                                               const QString& key) {
  if (!strings) return std::nullopt;
  // The whole key is tried before it is split, so an entry literally named "a.b" wins over b
  // nested in a.
  if (const auto whole = strings->constFind(key);
      whole != strings->constEnd() && whole->typeId() == QMetaType::QString)
    return whole->toString();
  QVariant current = QVariant(*strings);
  for (const QString& part : key.split(QLatin1Char('.'))) {
    if (current.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap map = current.toMap();
    const auto it = map.constFind(part);
    if (it == map.constEnd()) return std::nullopt;
    current = *it;
  }
  // A key that ends on a nested map, such as "qel_duration.month", counts as not found.
  if (current.typeId() != QMetaType::QString) return std::nullopt;
  return current.toString();
}

QString GiftCardStrings::term(const std::optional<QVariantMap>& strings, const QString& lang,
                              int months) {
  const QString digits = QString::number(months);
  const QString form = pluralForm(lang, months);
  auto text = lookup(strings, QStringLiteral("qel_duration.month.") + form);
  // A table may lack the plural form asked for; "other" is tried before giving up. With 3 months
  // and "{count} months" the result is "3 months".
  if (!text) text = lookup(strings, QStringLiteral("qel_duration.month.other"));
  if (!text) return digits;
  return text->replace(QStringLiteral("{count}"), digits);
}

QString GiftCardStrings::text(const std::optional<QVariantMap>& strings, const QString& key,
                              const QVariantMap& values) {
  if (const auto own = lookup(strings, key)) return filled(*own, values);
  return tr(key, values);
}

void GiftCardStrings::clearCacheForTesting() { cache().clear(); }

}  // namespace tolvan::app
