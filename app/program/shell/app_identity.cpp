/*
 * Names the Qt application from build constants, then settles the data folder those names lead to.
 * The names come first because QStandardPaths builds AppDataLocation from them. The legacy folder
 * is moved next and the permissions are closed last, so a folder just moved is covered too. A
 * failure in either of these two steps is only printed to stderr, and the start goes on.
 */
#include "app/program/shell/app_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <cstdio>

#include "platform/sys/private_file.h"
#include "tolvan_identity.h"

namespace tolvan::program {

namespace {

// Earlier builds kept their data in <data home>/<program name>.
void moveLegacyDataFolder() {
  const QString legacy = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/") + QStringLiteral(TOLVAN_APPLICATION_NAME);
  const QString current = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // canonicalFilePath() is empty for a path that does not exist, so with both folders missing the
  // two sides are equal and the function ends here too.
  if (current.isEmpty() ||
      QFileInfo(legacy).canonicalFilePath() == QFileInfo(current).canonicalFilePath()) {
    return;
  }
  // A current folder that already exists is left as it is: nothing is merged into it or replaced.
  if (!QFileInfo(legacy).isDir() || QFileInfo::exists(current)) return;
  // Only the parent of the new folder is made, since the rename needs the target itself to be
  // absent.
  if (!QDir().mkpath(QFileInfo(current).absolutePath()) || !QDir().rename(legacy, current)) {
    std::fprintf(stderr,
                 "tolvan_vpn: could not move the data folder %s to %s; starting without it\n",
                 qPrintable(legacy), qPrintable(current));
  }
}

}  // namespace

void ApplyAppIdentity() {
  QCoreApplication::setOrganizationName(QStringLiteral(TOLVAN_ORGANIZATION_NAME));
  QCoreApplication::setOrganizationDomain(QStringLiteral(TOLVAN_ORGANIZATION_DOMAIN));
  QCoreApplication::setApplicationName(QStringLiteral(TOLVAN_APPLICATION_NAME));
  QCoreApplication::setApplicationVersion(QStringLiteral(TOLVAN_VERSION));
  QGuiApplication::setApplicationDisplayName(QStringLiteral(TOLVAN_APPLICATION_DISPLAY_NAME));
  QGuiApplication::setDesktopFileName(QStringLiteral(TOLVAN_DESKTOP_ID));
  moveLegacyDataFolder();
  // The user's session, keys and logs: for the user alone, also where an
  // earlier build or the moved folder left the folders open to others.
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (!data.isEmpty() && !sys::makePrivateTree(data))
    std::fprintf(stderr, "tolvan_vpn: the data folder %s could not be closed to other users\n", qPrintable(data));
}

}  // namespace tolvan::program
