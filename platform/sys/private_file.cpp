/*
 * Closes what the process creates to other users with a umask of 077, and replaces secret files
 * whole inside a 0700 folder. keepCreatedFilesPrivate stores the umask it displaces in `original`,
 * and userUmask, the scope and the child hook hand that value back once `kept` is true.
 * writePrivateFile closes the folder through makePrivateFolder before the file in it is opened.
 */
#include "platform/sys/private_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <filesystem>

namespace tolvan::sys {

namespace {
// Set once, before any thread starts; read by children between fork and exec.
bool kept = false;
mode_t original = 022;
}  // namespace

void keepCreatedFilesPrivate() {
  const mode_t before = ::umask(077);
  // A second call gets back 077, so only the first one may record the user's value.
  if (!kept) original = before;
  kept = true;
}

void makeCacheFoldersPrivate() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cache.isEmpty()) return;
  // mkdir makes one level only, so the cache folder has to come before the folder inside it.
  for (const QString& folder : {cache, cache + QStringLiteral("/fontconfig")})
    if (!QFileInfo::exists(folder) && QDir().mkdir(folder))
      ::chmod(QFile::encodeName(folder).constData(), 0700);
}

mode_t userUmask() {
  if (kept) return original;
  // Read where setting it would not change it for the other threads meanwhile.
  QFile status(QStringLiteral("/proc/self/status"));
  // The line reads like "Umask: 0022": mid(6) drops the label, and base 8 turns the rest into 022.
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("Umask:"))
        return static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
  return 022;
}

UserUmaskScope::UserUmaskScope() : kept_(kept ? ::umask(original) : 0) {}

UserUmaskScope::~UserUmaskScope() {
  if (kept) ::umask(kept_);
}

void giveChildTheUserUmask() {
  if (kept) ::umask(original);
}

bool makePrivateFolder(const QString& folder) {
  return QDir().mkpath(folder) && ::chmod(QFile::encodeName(folder).constData(), 0700) == 0;
}

bool makePrivateTree(const QString& folder) {
  if (!makePrivateFolder(folder)) return false;
  bool closed = true;
  std::error_code error;
  const std::filesystem::path top = QFile::encodeName(folder).toStdString();
  for (auto it = std::filesystem::recursive_directory_iterator(top, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A 0755 folder has 055 in these bits and becomes 0700. One failure is remembered while the
    // walk goes on.
    if ((st.st_mode & 0077) != 0 && ::chmod(it->path().c_str(), st.st_mode & 0700) != 0) closed = false;
  }
  return closed && !error;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes) {
  if (!makePrivateFolder(QFileInfo(path).absolutePath())) return false;
  QSaveFile out(path);
  // The mode is narrowed before the first byte is written.
  if (!out.open(QIODevice::WriteOnly) || ::fchmod(out.handle(), 0600) != 0) return false;
  if (out.write(bytes) != bytes.size()) return false;
  return out.flush() && ::fsync(out.handle()) == 0 && out.commit();
}

}  // namespace tolvan::sys
