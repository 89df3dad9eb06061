#pragma once

// The pending company invitation token, kept until its page handles it.

#include <QString>
#include <QUrl>
#include <optional>

#include "app/features/links/pending_link.h"

namespace tolvan::app {

class BusinessLinks : public PendingLink<QString> {
 public:
  static BusinessLinks& instance() {
    static BusinessLinks links;
    return links;
  }
  // The invitation token (43 of A–Z, a–z, 0–9, "_", "-") of a company
  // invitation link: the app scheme with the host "business" and the token
  // as its one path segment.
  static std::optional<QString> tokenFromUri(const QUrl& uri) {
    if (uri.scheme().toLower() != QLatin1String("tolvanvpn") ||
        uri.host().toLower() != QLatin1String("business"))
      return std::nullopt;
    const QStringList segments = uri.path().split('/', Qt::SkipEmptyParts);
    if (segments.size() != 1 || segments[0].size() != 43) return std::nullopt;
    for (QChar c : segments[0])
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-'))
        return std::nullopt;
    return segments[0];
  }
  async::Task<void> consider(QString token) {
    publish(std::move(token));
    co_return;
  }
};

}  // namespace tolvan::app
