#pragma once

// The texts of a location tile, the selected-location heading and the place
// flag: which mark stands in for a flag, how the detail line is put
// together, and the caption under the heading. QML lays them out.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <string>

#include "app/models/active_services.h"
#include "app/models/free_vpn_capabilities.h"

namespace tolvan::app {

class LocationTileText : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // {kind: "flag" | "server" | "letter", code, letter}: a two-character code
  // is a country flag; else an address as title shows a server, any other
  // title its first letter ("?" when empty).
  Q_INVOKABLE static QVariantMap flagMark(const QString& flagCode, const QString& title);
  // The place flag: a country flag or the title's letter, never a server.
  Q_INVOKABLE static QVariantMap placeFlagMark(const QString& flagCode, const QString& title);
  // {visible, place, billing, split}: `split` keeps the billing text whole
  // in its own smaller text after the place; otherwise `line` is one text.
  Q_INVOKABLE static QVariantMap details(const QString& city, const QString& serviceLabel,
                                         const QString& billing);
  // The heading's title (the label's, else the location text) and detail.
  Q_INVOKABLE static QString headingTitle(const QString& labelTitle, const QString& location);
  // The caption under the heading, with its colour role and, for the free
  // tier's blocked states, the name tests and QML find it by.
  struct Caption {
    enum class Tone { free, warning, dim };
    QString text;
    Tone tone = Tone::dim;
    QString key;
    bool operator==(const Caption&) const = default;
  };
  // A free-tier service: the ended text when its period is over, the blocked
  // reason when it is paused otherwise, else its rate and seats (the plain
  // caption without limits) with the days left unless a paid plan unlocked it.
  // Any other service: its IPv4 address, else the "no data" text.
  static Caption serviceCaption(const models::ActiveService& service,
                                const models::FreeVpnCapabilities* capabilities = nullptr);
  static QString toneName(Caption::Tone tone);
};

}  // namespace tolvan::app
