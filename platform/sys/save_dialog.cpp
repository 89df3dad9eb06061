/*
 * Runs a modal Qt file dialog and turns its result into a SaveChoice: failed without a
 * QApplication or an existing folder, cancelled when the user backs out, otherwise the chosen
 * path.
 */
#include "platform/sys/save_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QWindow>

namespace tolvan::sys {

namespace {

class QtSaveDialog final : public SaveDialog {
 public:
  SaveChoice ask(const std::string& fileName) override {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
      return {SaveChoice::Kind::failed, {}};
    }
    QFileDialog dialog(QApplication::activeWindow());
    // The program's window is not a widget: stay above it all the same.
    if (QWindow* owner = QGuiApplication::focusWindow();
        owner && dialog.parentWidget() == nullptr) {
      // winId() forces the native window into being; before that windowHandle() is null and no
      // owner could be set.
      dialog.winId();
      if (dialog.windowHandle()) dialog.windowHandle()->setTransientParent(owner);
    }
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("All files (*)"));
    dialog.selectFile(QString::fromUtf8(fileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
      return {SaveChoice::Kind::cancelled, {}};
    }
    const QFileInfo chosen(dialog.selectedFiles().constFirst());
    // A name can be typed with a folder that does not exist, so the promise of an existing folder
    // is checked here.
    if (!chosen.absoluteDir().exists()) return {SaveChoice::Kind::failed, {}};
    return {SaveChoice::Kind::chosen, QFile::encodeName(chosen.absoluteFilePath()).toStdString()};
  }
};

}  // namespace

std::unique_ptr<SaveDialog> makeQtSaveDialog() {
  return std::make_unique<QtSaveDialog>();
}

}  // namespace tolvan::sys
