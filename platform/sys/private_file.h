#pragma once

// Files that hold secrets: a 0700 folder, a 0600 file, replaced whole
// (temporary file, flush, fsync, rename) so a reader never sees half of it.

#include <QByteArray>
#include <QString>

namespace tolvan::sys {

// False when the folder, the file or the write failed; the old file then stays.
bool writePrivateFile(const QString& path, const QByteArray& bytes);

// The folder with its parents, made 0700 (also when it was there already);
// false when it cannot be made or closed to others.
bool makePrivateFolder(const QString& folder);

}  // namespace tolvan::sys
