/*
 * Pairs desktop entries with icon bytes as starting inputs for the program listing target,
 * covering plain, quoted, hidden and broken entries.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace {

// The length is two bytes, low one first: 300 is stored as 44, 1 and read back as 44 | 1 << 8. An
// entry of 65536 bytes or more would not fit, and its tail would be read as icon.
std::vector<uint8_t> input(const std::string& entry, const QByteArray& icon) {
  std::vector<uint8_t> out{static_cast<uint8_t>(entry.size()),
                           static_cast<uint8_t>(entry.size() >> 8)};
  out.insert(out.end(), entry.begin(), entry.end());
  out.insert(out.end(), icon.begin(), icon.end());
  return out;
}

QByteArray png(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  // A new QImage has uninitialised pixels; filling it keeps the seed the same on every run.
  image.fill(0xff3366cc);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // The target creates prog in its search path and writes icons named fz, so both lookups have
  // something to find.
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Editor\nExec=env LANG=C prog %U\nIcon=fz\n";
  const QByteArray xpm =
      "/* XPM */\nstatic char *x[] = {\"2 2 2 1\", \"a c #ff0000\", \"b c None\", \"ab\", \"ba\"};\n";
  const QByteArray svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='20'>"
      "<rect width='10' height='20' fill='red'/></svg>";
  return {
      input(entry, png(48, 48)),
      input(entry, png(300, 7)),
      input(entry, xpm),
      input("[Desktop Entry]\r\nType = Application\r\nName=Svg\r\nExec=\"prog\" --x\r\nIcon=fz\r\n", svg),
      input("[Desktop Entry]\nType=Application\nName=Tool\nTryExec=prog\nExec=prog\n", xpm),
      input("[Other]\nName=x\n[Desktop Entry]\nType=Application\nName=Hidden\nExec=prog\nNoDisplay=true\n",
            png(16, 16)),
      input("[Desktop Entry]\nType=Application\nName=Quoted\nExec=\"pr\\og\" \"unterminated\n", {}),
  };
}
