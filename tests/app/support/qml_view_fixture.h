#pragma once

// An offscreen QQuickView for QML tests: collects every QML warning or error
// so that a test can fail on them, finds items by object name, saves
// screenshots into the test's output folder and, where the picture is the
// point, compares them with reference pictures kept in the tree.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <memory>

#include "tests/app/support/placed_click.h"
#include "tests/app/support/reference_picture.h"

namespace tolvan::testing {

class QmlWarnings {
 public:
  QmlWarnings() {
    messages().clear();
    previous() = qInstallMessageHandler(&QmlWarnings::collect);
  }
  ~QmlWarnings() { qInstallMessageHandler(previous()); }
  static QStringList& messages() {
    static QStringList m;
    return m;
  }

 private:
  static QtMessageHandler& previous() {
    static QtMessageHandler p = nullptr;
    return p;
  }
  static void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) messages() << message;
    if (previous()) previous()(type, context, message);
  }
};

class QmlViewFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    view_.reset();
    EXPECT_TRUE(QmlWarnings::messages().isEmpty())
        << QmlWarnings::messages().join('\n').toStdString();
  }

  // Shows `url` in a window of `size`; `prepare` runs on the engine first.
  QQuickView* show(const QUrl& url, QSize size,
                   const std::function<void(QQmlEngine&)>& prepare = {}) {
    view_ = std::make_unique<QQuickView>();
    if (prepare) prepare(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(url);
    for (const auto& e : view_->errors()) ADD_FAILURE() << e.toString().toStdString();
    EXPECT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    return view_.get();
  }

  QQuickItem* root() const { return view_->rootObject(); }
  // The visible-tree item of that name, the popups on the window's overlay included.
  QQuickItem* find(const QString& name) const {
    return view_ ? findIn(view_->contentItem(), name) : nullptr;
  }
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (item == nullptr) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = findIn(child, name)) return found;
    }
    return nullptr;
  }
  // `times` presses in a row on the placed item, nothing handled in between.
  void click(const QString& name, int times = 1) {
    QQuickItem* item = find(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    const std::optional<QPoint> at = placedMiddle(item);
    ASSERT_TRUE(at) << name.toStdString() << " never settled";
    for (int i = 0; i < times; ++i)
      QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, *at);
  }

  // Saves the window as <dir>/<name>.png and returns the picture.
  QImage shoot(const QString& dir, const QString& name) {
    EXPECT_TRUE(waitPlaced(view_.get())) << name.toStdString();
    QDir().mkpath(dir);
    QImage image = view_->grabWindow();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(dir + "/" + name + ".png")) << name.toStdString();
    return image;
  }
  // Saves the window as shoot() does and compares it with the reference
  // <referenceDir>/<name>.png; a mismatch saves the picture taken and a map
  // of the differences under <dir>/failed.
  QImage expectReferencePicture(const QString& dir, const QString& referenceDir,
                                const QString& name, const PictureTolerance& tolerance = {}) {
    QImage image = shoot(dir, name);
    const PictureVerdict verdict =
        checkAgainstReference(image, referenceDir, name, dir + "/failed", tolerance);
    EXPECT_TRUE(verdict.matches) << verdict.detail.toStdString();
    return image;
  }

  QmlWarnings warnings_;
  std::unique_ptr<QQuickView> view_;
};

}  // namespace tolvan::testing
