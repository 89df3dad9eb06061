#pragma once

// Click-counting links of the service's e-mails: asked for their target
// (which counts the click), a purchase target routes inside the app, any
// other opens in the browser, and every failure opens the click link itself.

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class LetterClickLinks {
 public:
  using OnTarget = std::function<void(QUrl target)>;
  // True when the link is a click link and is being handled.
  static bool consider(const QUrl& uri, OnTarget onTarget);
  static std::optional<QString> tokenOf(const QUrl& uri);
  static async::Task<void> handle(QUrl uri, OnTarget onTarget);

  // The resolution's whole wait, and how long the same click is ignored.
  static inline std::chrono::milliseconds fetchLimit{8000};
  static inline std::chrono::milliseconds repeatWindow{10000};
  static void resetForTesting();

 private:
  struct Fetched {
    QString body;
    int status = 0;
  };
  static bool isClickLink(const QUrl& uri);
  static bool isCounterShaped(const QUrl& uri);
  static async::Task<Fetched> fetch(QUrl uri);
  static async::Task<bool> openInBrowser(QUrl uri);
  static void event(const char* result, const QString& label, const QString& reason);
  static QString label(const QUrl& uri);

  static inline std::optional<QString> lastToken_;
  static inline std::optional<QDateTime> lastAt_;
};

}  // namespace tolvan::app
