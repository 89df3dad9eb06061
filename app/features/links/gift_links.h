#pragma once

// The pending gift code, kept until its page handles it.

#include <QString>
#include <QUrl>
#include <optional>

#include "app/features/links/pending_link.h"

namespace tolvan::app {

class GiftLinks : public PendingLink<QString> {
 public:
  static GiftLinks& instance() {
    static GiftLinks links;
    return links;
  }
  // The code of a gift link: the app scheme with the host "gift" and the
  // code (4 to 32 of A–Z and 0–9, "-" between) as its one path segment.
  static std::optional<QString> codeFromText(const QString& text) {
    const QUrl uri(text.trimmed(), QUrl::StrictMode);
    if (uri.scheme().toLower() != QLatin1String("tolvanvpn") ||
        uri.host().toLower() != QLatin1String("gift"))
      return std::nullopt;
    const QStringList segments = uri.path().split('/', Qt::SkipEmptyParts);
    if (segments.size() != 1) return std::nullopt;
    const QString code = segments[0].toUpper();
    if (code.size() < 4 || code.size() > 32) return std::nullopt;
    for (QChar c : code)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    return code;
  }
  async::Task<void> consider(QString code) {
    publish(std::move(code));
    co_return;
  }
};

}  // namespace tolvan::app
