#pragma once

// Symbols that draw as an empty frame: a hollow square or rectangle reads
// as a character no font has, whatever the font meant by it.

#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QString>
#include <QTextLayout>
#include <algorithm>

namespace tolvan::testing {

// Whether `glyph` of `font` draws an empty frame: ink along the four sides
// of its extent and none inside, which a reader takes for a character no
// font has. Drawn large, so that a small icon's strokes still read apart.
inline bool emptyFrame(QRawFont font, quint32 glyph) {
  font.setPixelSize(64);
  const QRectF bounds = font.boundingRect(glyph);
  if (bounds.width() < 8 || bounds.height() < 8) return false;
  QImage image(bounds.size().toSize() + QSize(8, 8), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes({glyph});
    run.setPositions({QPointF(4 - bounds.left(), 4 - bounds.top())});
    painter.setPen(Qt::black);
    painter.drawGlyphRun(QPointF(0, 0), run);
  }
  const auto ink = [&](int x, int y) { return qAlpha(image.pixel(x, y)) >= 128; };
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (ink(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  const int w = right - left + 1, h = bottom - top + 1;
  if (w < 8 || h < 8) return false;
  // The share of each side's length with ink within a band along it.
  // A circle's sides reach 0.6 of the way within a fifth of its size; a
  // frame's, rounded corners and all, most of it.
  const int band = std::max(2, std::min(w, h) / 10);
  const auto side = [&](bool across, int from, int to) {
    int inked = 0, length = across ? w : h;
    for (int i = 0; i < length; ++i) {
      bool any = false;
      for (int d = from; d < to && !any; ++d)
        any = across ? ink(left + i, d) : ink(d, top + i);
      inked += any;
    }
    return double(inked) / length;
  };
  if (side(true, top, top + band) < 0.75 || side(true, bottom - band + 1, bottom + 1) < 0.75 ||
      side(false, left, left + band) < 0.75 || side(false, right - band + 1, right + 1) < 0.75)
    return false;
  int inside = 0, all = 0;
  for (int y = top + h / 4; y <= bottom - h / 4; ++y)
    for (int x = left + w / 4; x <= right - w / 4; ++x) {
      ++all;
      inside += ink(x, y);
    }
  return all > 0 && inside <= all / 50;
}

// The symbols of `text` that `font` (or the font the text falls back to)
// draws as an empty frame.
inline QString framedSymbols(const QString& text, const QFont& font) {
  // Each symbol is drawn once per font: the probe asks for every text on
  // every look.
  static QHash<QString, bool> known;
  QString found;
  for (const uint code : text.toUcs4()) {
    const QString one = QString::fromUcs4(reinterpret_cast<const char32_t*>(&code), 1);
    if (!QChar::isSymbol(code) || found.contains(one)) continue;
    const QString key = one + QLatin1Char('|') + font.key();
    if (const auto at = known.constFind(key); at != known.constEnd()) {
      if (*at) found += one;
      continue;
    }
    bool framed = false;
    QTextLayout shaped(one, font);
    shaped.beginLayout();
    while (shaped.createLine().isValid()) {
    }
    shaped.endLayout();
    for (const QGlyphRun& run : shaped.glyphRuns())
      for (const quint32 glyph : run.glyphIndexes())
        framed = framed || (glyph != 0 && emptyFrame(run.rawFont(), glyph));
    known.insert(key, framed);
    if (framed) found += one;
  }
  return found;
}

}  // namespace tolvan::testing
