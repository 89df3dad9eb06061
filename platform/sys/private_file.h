#pragma once

// Files that hold secrets: a 0700 folder, a 0600 file, replaced whole
// (temporary file, flush, fsync, rename) so a reader never sees half of it.

#include <sys/types.h>
#include <QByteArray>
#include <QString>

namespace tolvan::sys {

// False when the folder, the file or the write failed; the old file then stays.
bool writePrivateFile(const QString& path, const QByteArray& bytes);

// The folder with its parents, made 0700 (also when it was there already);
// false when it cannot be made or closed to others.
bool makePrivateFolder(const QString& folder);

// The folder with its parents made 0700 (also when it was there already),
// and every folder in it that others could enter (an earlier build's, one
// moved in) closed to them too; links are not followed. False when the
// folder cannot be made or closed.
bool makePrivateTree(const QString& folder);

// From here on, what the process makes is closed to others (umask 077): also
// what its libraries make where they please, such as the font, shader and
// GL caches in the user's cache folder. Call first in main, before any
// thread starts.
void keepCreatedFilesPrivate();

// The user's cache folder and the font library's folder in it, made 0700
// when missing: that library makes the folders it lacks 0755 whatever the
// umask. Folders that are there already are the user's and stay as they are.
void makeCacheFoldersPrivate();

// The umask the process had before keepCreatedFilesPrivate: the one to give
// what is made for the user to keep (an exported document) and the programs
// opened for the user (a browser, a mail program).
mode_t userUmask();

// While it lives, the process makes files with the user's umask again: for
// starting a program that is the user's, not the process's. Short: the
// process's own threads make files with it meanwhile too.
class UserUmaskScope {
 public:
  UserUmaskScope();
  ~UserUmaskScope();
  UserUmaskScope(const UserUmaskScope&) = delete;
  UserUmaskScope& operator=(const UserUmaskScope&) = delete;

 private:
  mode_t kept_;
};

// For a child process about to run a program of the user's (a QProcess
// child modifier): async-signal-safe.
void giveChildTheUserUmask();

}  // namespace tolvan::sys
