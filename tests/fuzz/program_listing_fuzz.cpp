// Feeds arbitrary bytes to the privileged program's readers of installed
// programs: a desktop entry in an application folder and the icon file it
// names (or the generic one), decoded and drawn as PNG. The input is a
// two-byte little-endian length, that many bytes of desktop entry, and the
// icon's bytes. Every program listed has an absolute path and a label; an
// icon is a PNG of the size asked for.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QImage>
#include <QtGlobal>

#include "app/program/apps/program_listing.h"

using namespace tolvan::program;

namespace {

struct Folders {
  std::string root;
  ProgramSources sources;
  std::string program;
};

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

const Folders& folders() {
  // Never destroyed: the folder's removal at exit still reads it.
  static const Folders& f = *[] {
    auto* made = new Folders;
    Folders& f = *made;
    // The decoders' complaints about broken images would fill the log.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/program_listing_fuzz.XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    f.root = pattern;
    for (const char* dir : {"/apps", "/bin", "/icons", "/icons/hicolor", "/icons/hicolor/48x48",
                            "/icons/hicolor/48x48/apps", "/icons/hicolor/scalable",
                            "/icons/hicolor/scalable/apps", "/pixmaps"}) {
      if (::mkdir((f.root + dir).c_str(), 0700) != 0) std::abort();
    }
    f.program = f.root + "/bin/prog";
    const std::string script = "#!/bin/sh\n";
    writeFile(f.program, reinterpret_cast<const uint8_t*>(script.data()), script.size());
    ::chmod(f.program.c_str(), 0700);
    f.sources.applicationFolders = {f.root + "/apps"};
    f.sources.iconFolders = {f.root + "/icons"};
    f.sources.pixmapFolders = {f.root + "/pixmaps"};
    f.sources.searchPath = {f.root + "/bin"};
    std::atexit([] { std::system(("rm -rf '" + folders().root + "'").c_str()); });
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t entryLength = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  const uint8_t* entry = data + 2;
  const uint8_t* icon = entry + entryLength;
  const size_t iconLength = size - 2 - entryLength;
  const Folders& f = folders();
  writeFile(f.root + "/apps/fuzz.desktop", entry, entryLength);
  // The icon under each name a lookup may find: a theme's sized and
  // scalable images and the generic program icon.
  writeFile(f.root + "/icons/hicolor/48x48/apps/fz.png", icon, iconLength);
  writeFile(f.root + "/icons/hicolor/scalable/apps/fz.svg", icon, iconLength);
  writeFile(f.root + "/pixmaps/application-x-executable.xpm", icon, iconLength);

  for (const ProgramRecord& record : ListPrograms(f.sources)) {
    // An Exec value may name any program by its absolute path.
    if (record.path.empty() || record.path[0] != '/' || record.label.empty()) std::abort();
  }
  for (const int side : {16, 48}) {
    if (const auto png = ProgramIconPng(f.program, side, f.sources)) {
      const QImage image = QImage::fromData(
          reinterpret_cast<const uchar*>(png->data()), static_cast<int>(png->size()), "PNG");
      if (image.isNull() || image.width() != side || image.height() != side) std::abort();
    }
  }
  return 0;
}
