#pragma once

// The current UI language code, for code that runs outside the screens.

#include <QLocale>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace tolvan::app {

class AppLocale {
 public:
  using Listener = std::function<void()>;

  // The current code, or the default locale's language before the first update.
  static QString code();
  // Stores the locale's canonical language code; listeners hear every change
  // after the first one.
  static void update(const QLocale& locale);
  static void update(const QString& languageCode);
  static void addListener(Listener listener);
  // Back to the state at start (tests).
  static void reset();

 private:
  static std::optional<QString>& current();
  static std::vector<Listener>& listeners();
};

}  // namespace tolvan::app
