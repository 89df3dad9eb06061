#pragma once

// `SafeArea.top`, `SafeArea.bottom` and `SafeArea.tvBottomInset`, attached
// to any item of a page: the safe-area paddings that the page's TvShell
// gives it (5 % of the screen height more at top and bottom in TV mode) and
// what pages add at the bottom edge in TV mode.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQmlEngine>

namespace tolvan::app {

class SafeAreaAttached : public QObject {
  Q_OBJECT
  Q_PROPERTY(double top READ top NOTIFY changed)
  Q_PROPERTY(double bottom READ bottom NOTIFY changed)
  Q_PROPERTY(double tvBottomInset READ tvBottomInset NOTIFY changed)

 public:
  explicit SafeAreaAttached(QObject* owner);

  double top() const;
  double bottom() const;
  double tvBottomInset() const;

 signals:
  void changed();

 private:
  void relink();

  QPointer<QQuickItem> item_;
  QPointer<QQuickItem> shell_;
  QList<QMetaObject::Connection> links_;
};

class SafeArea : public QObject {
  Q_OBJECT
  QML_ATTACHED(SafeAreaAttached)
 public:
  static SafeAreaAttached* qmlAttachedProperties(QObject* owner) { return new SafeAreaAttached(owner); }
};

}  // namespace tolvan::app
