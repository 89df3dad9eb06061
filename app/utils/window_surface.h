#pragma once

#include <QQuickGraphicsConfiguration>
#include <QQuickWindow>
#include <QSurfaceFormat>

namespace tolvan::app {

// Prepares the program's window, before it is first shown, for pages that
// are all flat 2D: a surface without depth or stencil buffer, and a scene
// graph that stacks by drawing order instead of by depth. Qt Quick redraws
// the whole window on every frame; on a software GL (Mesa's llvmpipe) each
// of its pixels would otherwise also test, write and clear a depth and
// stencil value that no page reads.
inline void useFlatSurface(QQuickWindow& window) {
  // Both together: with no depth buffer a depth test passes everywhere, and
  // opaque items drawn front to back would end up under those behind them.
  QQuickGraphicsConfiguration config = window.graphicsConfiguration();
  config.setDepthBufferFor2D(false);
  window.setGraphicsConfiguration(config);
  QSurfaceFormat format = window.requestedFormat();
  format.setDepthBufferSize(0);
  format.setStencilBufferSize(0);
  window.setFormat(format);
}

}  // namespace tolvan::app
