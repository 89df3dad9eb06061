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
  // The caption under the heading: for a service of the free tier whose
  // limits are not known the plain free caption; for any other service its
  // IPv4 address, else the "no data" text.
  static QString serviceCaption(const models::ActiveService& service);
};

}  // namespace tolvan::app
