// Draws the menu entry's icon at one of the hicolor sizes, from its SVG
// (Qt's SVG image plugin), for the package: render_icon <svg> <pixels> <png>.

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icon <svg> <pixels> <png>\n");
    return 2;
  }
  const int pixels = QString::fromLocal8Bit(argv[2]).toInt();
  QImageReader reader(QString::fromLocal8Bit(argv[1]));
  reader.setScaledSize(QSize(pixels, pixels));
  const QImage image = reader.read();
  if (image.isNull() || image.size() != QSize(pixels, pixels) ||
      !image.convertToFormat(QImage::Format_ARGB32).save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "render_icon: %s at %d px: %s\n", argv[1], pixels,
                 qPrintable(reader.errorString()));
    return 1;
  }
  return 0;
}
