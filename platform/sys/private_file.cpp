#include "platform/sys/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan::sys {

bool makePrivateFolder(const QString& folder) {
  return QDir().mkpath(folder) && ::chmod(QFile::encodeName(folder).constData(), 0700) == 0;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes) {
  if (!makePrivateFolder(QFileInfo(path).absolutePath())) return false;
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly) || ::fchmod(out.handle(), 0600) != 0) return false;
  if (out.write(bytes) != bytes.size()) return false;
  return out.flush() && ::fsync(out.handle()) == 0 && out.commit();
}

}  // namespace tolvan::sys
