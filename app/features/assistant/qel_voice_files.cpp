/*
 * Keeps voice audio in one private folder and reaches its entries through that folder's open
 * descriptor. The descriptor marks the state: while negative no folder exists, reads and removals
 * do nothing, and the creating calls make the folder on demand. Paths handed out are built from
 * the folder name, and a path coming back is cut down to a bare entry name before it touches the
 * disk, so a path from elsewhere is refused. Destruction empties and removes the folder.
 */
#include "app/features/assistant/qel_voice_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <string>

namespace tolvan::app {

namespace {

// Making an entry in a directory takes both write and search permission, so W_OK and X_OK are
// tested together. An empty path, as from an unset variable, is refused first.
bool usableFolder(const QString& path) {
  if (path.isEmpty()) return false;
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

// Removes the regular files of the folder `name` under `parentFd`, then the folder.
void removeFolder(int parentFd, const char* name) {
  // O_NOFOLLOW makes a link under this name fail to open, so the contents of its target are not
  // deleted.
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream takes over fd and closedir closes it, so an explicit close belongs to
  // the failure branch alone.
  if (DIR* dir = ::fdopendir(fd)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
  } else {
    ::close(fd);
  }
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

QelVoiceFiles::QelVoiceFiles(QString parent) : parent_(std::move(parent)) {}

QelVoiceFiles::~QelVoiceFiles() {
  if (dirFd_ < 0) return;
  ::close(dirFd_);
  // A directory is removed by name from its parent, so the parent is opened again here.
  const QString parentPath = QFileInfo(folder_).absolutePath();
  const int parentFd = ::open(QFile::encodeName(parentPath).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return;
  removeFolder(parentFd, QFile::encodeName(QFileInfo(folder_).fileName()).constData());
  ::close(parentFd);
}

QString QelVoiceFiles::folder() {
  if (dirFd_ >= 0) return folder_;
  if (parent_.isEmpty()) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    parent_ = usableFolder(runtime)
                  ? runtime
                  : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(parent_);
  }
  clearLeftovers();
  // mkdtemp overwrites the six X in this buffer, so afterwards pattern holds the real name, such
  // as tolvan-qel-4711-a1B2c3 for process 4711.
  QByteArray pattern = QFile::encodeName(parent_ + QLatin1Char('/') + QLatin1String(kPrefix) +
                                         QString::number(::getpid()) +
                                         QStringLiteral("-XXXXXX"));
  if (!::mkdtemp(pattern.data())) {
    qWarning().noquote() << "[QEL] voice folder not made:" << std::strerror(errno);
    return {};
  }
  const int fd = ::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  // Set only after both the making and the opening succeeded, so folder_ and dirFd_ become valid
  // together. After a failure the next call tries again.
  dirFd_ = fd;
  folder_ = QFile::decodeName(pattern);
  return folder_;
}

void QelVoiceFiles::clearLeftovers() const {
  const int parentFd = ::open(QFile::encodeName(parent_).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return;
  // closedir will close the descriptor given to the stream, while parentFd is still needed for
  // fstatat and removeFolder, hence the duplicate.
  const int scanFd = ::dup(parentFd);
  DIR* dir = scanFd >= 0 ? ::fdopendir(scanFd) : nullptr;
  if (!dir) {
    if (scanFd >= 0) ::close(scanFd);
    ::close(parentFd);
    return;
  }
  const std::string prefix = kPrefix;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    // For "4711-a1B2c3" the dash is at 4 and the process id is 4711. Without a dash, or with
    // nothing before it, the name is skipped.
    if (dash == std::string::npos || dash == 0) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (...) {
      continue;
    }
    // A folder of a process still running is that run's own.
    if (pid <= 0 || (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Checked on the entry itself, not a link's target: it must be a directory owned by the
    // effective user.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    removeFolder(parentFd, name.c_str());
  }
  ::closedir(dir);
  ::close(parentFd);
}

int QelVoiceFiles::openNew(const QString& stem, const QString& extension, QString& path) {
  if (folder().isEmpty()) return -1;
  // O_EXCL turns a name already taken into EEXIST, which alone is worth a new random name. Other
  // errors end the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QString name = stem + QLatin1Char('-') +
                         QString::number(QRandomGenerator::system()->generate64(), 16) +
                         QLatin1Char('.') + extension;
    const int fd = ::openat(dirFd_, QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = folder_ + QLatin1Char('/') + name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

std::optional<QString> QelVoiceFiles::create(const QString& stem, const QString& extension) {
  QString path;
  const int fd = openNew(stem, extension, path);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return path;
}

std::optional<QString> QelVoiceFiles::write(const QString& stem, const QString& extension,
                                            const QByteArray& bytes) {
  QString path;
  const int fd = openNew(stem, extension, path);
  if (fd < 0) return std::nullopt;
  qsizetype done = 0;
  bool ok = true;
  // A write may take fewer bytes than asked: if 4 of 10 go out, the next starts at offset 4 with 6
  // left. Zero progress counts as failure, and empty input skips the loop.
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += n;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    remove(path);
    return std::nullopt;
  }
  return path;
}

std::optional<QString> QelVoiceFiles::name(const QString& path) const {
  if (dirFd_ < 0) return std::nullopt;
  const QFileInfo info(path);
  // Compares path text without looking at the disk. A file in a subfolder has another parent and
  // is refused.
  if (info.absolutePath() != folder_) return std::nullopt;
  const QString fileName = info.fileName();
  if (fileName.isEmpty() || fileName == QLatin1String(".") || fileName == QLatin1String(".."))
    return std::nullopt;
  return fileName;
}

bool QelVoiceFiles::owns(const QString& path) const { return name(path).has_value(); }

std::optional<QByteArray> QelVoiceFiles::read(const QString& path) const {
  const auto fileName = name(path);
  if (!fileName) return std::nullopt;
  const int fd = ::openat(dirFd_, QFile::encodeName(*fileName).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the descriptor already open, so the file tested is the very one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  QByteArray bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  ::close(fd);
  return bytes;
}

void QelVoiceFiles::remove(const QString& path) const {
  const auto fileName = name(path);
  if (fileName) ::unlinkat(dirFd_, QFile::encodeName(*fileName).constData(), 0);
}

}  // namespace tolvan::app
