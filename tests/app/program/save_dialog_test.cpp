// Qt's save dialog as the export uses it, driven offscreen like a user would.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <functional>

#include "platform/sys/save_dialog.h"

namespace tolvan::sys {
namespace {

template <typename T>
T* findTopLevel() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* found = qobject_cast<T*>(widget); found && found->isVisible()) return found;
  }
  return nullptr;
}

// Runs `act` on the dialog once it shows.
void whenShown(std::function<void(QFileDialog*)> act) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    if (auto* dialog = findTopLevel<QFileDialog>()) {
      poll->deleteLater();
      act(dialog);
    }
  });
  poll->start(20);
}

TEST(SaveDialog, ProposesTheNameReturnsTheChoiceAndAsksBeforeReplacing) {
  // Its widgets need an application of their own kind. Run whole, the
  // program already has one of another kind, and a second application object
  // beside it crashed the first one's destruction at exit.
  if (QCoreApplication::instance() != nullptr)
    GTEST_SKIP() << "needs a widget application of its own (--tolvan-main=plain, as CTest runs it)";
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "save_dialog_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto dialog = makeQtSaveDialog();

  QString proposed;
  whenShown([&](QFileDialog* d) {
    proposed = d->selectedFiles().value(0);
    d->setDirectory(dir.path());
    d->selectFile(dir.filePath("client.conf"));
    QMetaObject::invokeMethod(d, "accept");
  });
  const SaveChoice chosen = dialog->ask("client.conf");
  EXPECT_TRUE(proposed.endsWith("/client.conf")) << proposed.toStdString();
  EXPECT_EQ(chosen.kind, SaveChoice::Kind::chosen);
  EXPECT_EQ(chosen.path, dir.filePath("client.conf").toStdString());

  whenShown([](QFileDialog* d) { d->reject(); });
  EXPECT_EQ(dialog->ask("client.conf").kind, SaveChoice::Kind::cancelled);

  // An existing file: the user is asked, and saying no keeps the dialog open.
  std::ofstream(dir.filePath("client.conf").toStdString()) << "old";
  int asked = 0;
  whenShown([&](QFileDialog* d) {
    d->selectFile(dir.filePath("client.conf"));
    QTimer::singleShot(50, [&] {
      if (auto* box = findTopLevel<QMessageBox>()) {
        ++asked;
        box->button(QMessageBox::No)->click();
      }
      QTimer::singleShot(50, [&] {
        if (auto* box = findTopLevel<QMessageBox>()) {
          ++asked;
          box->button(QMessageBox::Yes)->click();
        }
      });
      QTimer::singleShot(0, [d] { QMetaObject::invokeMethod(d, "accept"); });
    });
    QMetaObject::invokeMethod(d, "accept");
  });
  const SaveChoice replaced = dialog->ask("client.conf");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(replaced.kind, SaveChoice::Kind::chosen);
}

TEST(SaveDialog, FailsWithoutAWidgetApplication) {
  EXPECT_EQ(makeQtSaveDialog()->ask("x").kind, SaveChoice::Kind::failed);
}

}  // namespace
}  // namespace tolvan::sys
