#pragma once

// What the kit's QML reads from C++: the rules of kit_rules.h, the
// diagnostics trace of the primary buttons, focus and navigator look-ups.
// Reached in QML as the singleton `Kit` of the module Tolvan.Widgets.

#include <QDateTime>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariantList>

#include "app/widgets/kit_rules.h"

namespace tolvan::app {

// Page background kinds for QML: `BgType.Simple`, `BgType.Circle`.
class BgTypes : public QObject {
  Q_OBJECT
 public:
  enum Kind { Simple, Circle };
  Q_ENUM(Kind)
};

class WidgetsKit : public QObject {
  Q_OBJECT
 public:
  static WidgetsKit& instance();

  // Records "ui_action" {action "activate", control}; never waits.
  Q_INVOKABLE void recordUiAction(const QString& control) const;

  Q_INVOKABLE double productTitleRoom(double lineWidth, double badgeWidth) const;  // -1: no badge
  Q_INVOKABLE QString installLabel(const QString& id) const;
  Q_INVOKABLE QString platformLabel(const QString& id) const;
  Q_INVOKABLE double easeOut(double t) const;
  // Top inset of page content under the app bar: Kit.appBarInset(SafeArea.top).
  Q_INVOKABLE double appBarInset(double topPadding, double extra = 12) const;
  Q_INVOKABLE double tvContentWidth(double screenWidth, double maxWidth) const;
  Q_INVOKABLE double reloadButtonWidth(bool labelled, double textScale, double screenWidth) const {
    return serverListReloadButtonWidth(labelled, textScale, screenWidth);
  }
  Q_INVOKABLE double tvPaddingIncrease(double screenHeight) const;
  Q_INVOKABLE QString backgroundImage(int kind) const;  // a "qrc:/" URL
  Q_INVOKABLE QString bgTypeText(int kind) const;

  // The three steps of the trial timeline, each {head, body, color}.
  Q_INVOKABLE QVariantList trialSteps(const QDateTime& firstCharge, const QString& price,
                                      const QString& period) const;

  // Text made safe to place inside styled text.
  Q_INVOKABLE QString escapeHtml(const QString& text) const { return text.toHtmlEscaped(); }

  // "qrc:/<path>" for an asset path such as "assets/images/buttons/tick.png".
  Q_INVOKABLE QString asset(const QString& path) const;
  // The same, or empty when there is no such asset (an image that cannot load
  // leaves its space blank without a warning).
  Q_INVOKABLE QString assetIfPresent(const QString& path) const;
  // The asset recoloured with `color`, keeping its alpha; the plain asset without a colour.
  Q_INVOKABLE QString tinted(const QString& path, const QColor& color) const;

  // Whether `item` is `ancestor` or lies inside it.
  Q_INVOKABLE bool contains(QQuickItem* ancestor, QQuickItem* item) const;
  // Scrolls each flickable that holds `item` just far enough that the item
  // and its focus ring show in it: the keyboard's focus may move to a control
  // scrolled out of sight.
  Q_INVOKABLE void reveal(QQuickItem* item) const;
  // Moves a view's delegate `item` (one with an `index`) before the first
  // sibling of a greater index. A view adds the rows it makes as it scrolls
  // after the others, and Tab follows the order of the children: a row made
  // late would otherwise take its Tab stop out of turn.
  Q_INVOKABLE void keepTabOrder(QQuickItem* item) const;
};

// The review card's button: opens the public review profile in the browser
// and tells the card when that did not happen.
class TrustpilotReviewCardState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void open();

 Q_SIGNALS:
  void failed();
};

}  // namespace tolvan::app
