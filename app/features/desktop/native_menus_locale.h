#pragma once

// Placed around every page: when the UI language first becomes known, and
// each time it changes, the native menus (here the tray menu) are
// relabelled. Its children are shown unchanged.

#include <QQuickItem>
#include <QString>

namespace tolvan::app {

class NativeMenusLocale : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)

 public:
  explicit NativeMenusLocale(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

  QString locale() const { return locale_; }
  void setLocale(const QString& locale);

 Q_SIGNALS:
  void localeChanged();

 private:
  QString locale_;
};

}  // namespace tolvan::app
