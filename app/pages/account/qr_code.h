#pragma once

// A QR code of a text (the device link's address), drawn as dark modules
// filling the item; the light tile and its margin belong to the layout.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <vector>

namespace tolvan::app {

// The modules of the QR code of `text`, row by row (true is dark); empty
// when the text cannot be encoded.
std::vector<std::vector<bool>> qrModules(const QString& text);

class QrCode : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)

 public:
  explicit QrCode(QQuickItem* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  int moduleCount() const { return static_cast<int>(modules_.size()); }
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void textChanged();
  void colorChanged();

 private:
  QString text_;
  QColor color_ = Qt::black;
  std::vector<std::vector<bool>> modules_;
};

}  // namespace tolvan::app
