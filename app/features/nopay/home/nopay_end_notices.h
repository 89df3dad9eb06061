#pragma once

// The trial's end notices as the shell meets them: the payload of a tapped one.

#include <QString>
#include <QStringList>
#include <optional>

namespace tolvan::nopay {

class NopayEndNotices {
 public:
  // "nopay_end:<kind>" with one of the five kinds.
  static std::optional<QString> kindOf(const QString& payload) {
    static const QString prefix = QStringLiteral("nopay_end:");
    if (!payload.startsWith(prefix)) return std::nullopt;
    const QString kind = payload.mid(prefix.size());
    static const QStringList kinds{"warn", "end_keep", "end_extend", "remind_2h", "remind_1d"};
    if (!kinds.contains(kind)) return std::nullopt;
    return kind;
  }
};

}  // namespace tolvan::nopay
