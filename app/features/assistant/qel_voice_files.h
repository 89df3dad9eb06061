#pragma once

// The assistant's recordings and spoken replies live in one folder per run,
// 0700 and made with mkdtemp under $XDG_RUNTIME_DIR (else the app's data
// folder), named "tolvan-qel-<pid>-XXXXXX". Files in it get random names,
// are created exclusively with mode 0600 and are never reached through a
// link, so another local user can neither predict, plant nor read them.
// Folders left by runs that died are cleared when the folder is first made;
// the folder goes with this object.

#include <QByteArray>
#include <QString>
#include <optional>

namespace tolvan::app {

class QelVoiceFiles {
 public:
  // `parent` empty: $XDG_RUNTIME_DIR when set and usable, else the app's data folder.
  explicit QelVoiceFiles(QString parent = {});
  ~QelVoiceFiles();
  QelVoiceFiles(const QelVoiceFiles&) = delete;
  QelVoiceFiles& operator=(const QelVoiceFiles&) = delete;

  // The folder, made on first use; empty when it cannot be made.
  QString folder();
  // A new empty file "<stem>-<random>.<extension>"; none on failure.
  std::optional<QString> create(const QString& stem, const QString& extension);
  // A new file holding `bytes`, flushed to disk; none on failure.
  std::optional<QString> write(const QString& stem, const QString& extension,
                               const QByteArray& bytes);
  // The bytes of a regular file of this folder; none for anything else.
  std::optional<QByteArray> read(const QString& path) const;
  // Deletes a file of this folder; other paths are left alone.
  void remove(const QString& path) const;
  // Whether `path` names an entry directly inside the folder.
  bool owns(const QString& path) const;

  static constexpr const char* kPrefix = "tolvan-qel-";

 private:
  // Removes the folders of runs whose process is gone.
  void clearLeftovers() const;
  std::optional<QString> name(const QString& path) const;
  int openNew(const QString& stem, const QString& extension, QString& path);

  QString parent_;
  QString folder_;
  int dirFd_ = -1;
};

}  // namespace tolvan::app
