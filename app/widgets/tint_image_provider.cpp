#include "app/widgets/tint_image_provider.h"

#include <QPainter>

namespace tolvan::app {

QImage TintImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.indexOf('/');
  const QColor color(QStringLiteral("#") + id.left(slash));
  QImage image(QStringLiteral(":/") + id.mid(slash + 1));
  if (image.isNull() || !color.isValid()) return {};
  if (requestedSize.isValid())
    image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), color);
  painter.end();
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace tolvan::app
