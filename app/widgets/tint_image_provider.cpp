/*
 * Loads a resource image named in the id, scales it to the requested size and recolours it through
 * its alpha.
 */
#include "app/widgets/tint_image_provider.h"

#include <QPainter>

namespace tolvan::app {

QImage TintImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // Only the first slash splits, so the path may hold more: "80FF0000/icons/a.png" gives colour
  // #80FF0000 and resource ":/icons/a.png".
  const qsizetype slash = id.indexOf('/');
  const QColor color(QStringLiteral("#") + id.left(slash));
  QImage image(QStringLiteral(":/") + id.mid(slash + 1));
  if (image.isNull() || !color.isValid()) return {};
  // An item not laid out yet asks for 0 × 0: it gets the image at its own size.
  if (requestedSize.width() > 0 && requestedSize.height() > 0)
    image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  else if (requestedSize.width() > 0)
    image = image.scaledToWidth(requestedSize.width(), Qt::SmoothTransformation);
  else if (requestedSize.height() > 0)
    image = image.scaledToHeight(requestedSize.height(), Qt::SmoothTransformation);
  // SourceIn needs an alpha channel in the destination, and QPainter cannot paint on indexed
  // images, so the format is converted first.
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), color);
  painter.end();
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace tolvan::app
