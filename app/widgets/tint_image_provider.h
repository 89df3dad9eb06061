#pragma once

// "image://tint/<AARRGGBB>/<asset path>": the asset with every pixel in the
// colour, keeping the asset's alpha. No shaders, so it also works in the
// software renderer.

#include <QQuickImageProvider>

namespace tolvan::app {

class TintImageProvider : public QQuickImageProvider {
 public:
  TintImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace tolvan::app
