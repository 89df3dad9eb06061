/*
 * Encodes a text as a square grid of QR modules with libqrencode and paints the dark ones inside a
 * Qt Quick item. A new text rebuilds the cached grid at once, and painting only reads that cache.
 */
#include "app/pages/account/qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace tolvan::app {

std::vector<std::vector<bool>> qrModules(const QString& text) {
  if (text.isEmpty()) return {};
  const QByteArray bytes = text.toUtf8();
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  std::vector<std::vector<bool>> rows(width, std::vector<bool>(width));
  // Each module is one byte, row after row, whose lowest bit alone means dark; the mask drops the
  // library's other flags.
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x) rows[y][x] = code->data[y * width + x] & 1;
  return rows;
}

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
}

void QrCode::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  modules_ = qrModules(text);
  update();
  Q_EMIT textChanged();
}

void QrCode::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  Q_EMIT colorChanged();
}

void QrCode::paint(QPainter* painter) {
  const int count = moduleCount();
  if (count == 0) return;
  // Whole device pixels per module, centred, so that no module blurs.
  const qreal side = std::min(width(), height());
  // A 110 by 120 item with 25 modules gets module 4 (110 / 25 = 4.4, cut) and offsets 5 and 10.
  const int module = std::max(1, static_cast<int>(side / count));
  const qreal offsetX = (width() - module * count) / 2.0;
  const qreal offsetY = (height() - module * count) / 2.0;
  painter->setPen(Qt::NoPen);
  painter->setBrush(color_);
  for (int y = 0; y < count; ++y)
    for (int x = 0; x < count; ++x)
      if (modules_[y][x])
        painter->drawRect(QRectF(offsetX + x * module, offsetY + y * module, module, module));
}

}  // namespace tolvan::app
