/*
 * Watches the frames of the target's window and reports the notice once it can really be seen.
 * setTarget() and the target's window changes lead to relinkWindow(), which ties afterFrame() to
 * the current window; afterFrame() then tests visibility and relevance and sends the event.
 * reported_ is the latch between them: set by a report, cleared by identityChanged.
 */
#include "app/widgets/notice_impression.h"

#include <QDebug>
#include <QQuickWindow>

#include "app/services/app_action_events.h"
#include "app/services/client_diagnostics.h"

namespace tolvan::app {

NoticeImpression::NoticeImpression(QObject* parent) : QObject(parent) {
  // Properties that notify through changed(), such as presentation and screen, do not clear the
  // latch. A cleared latch sends nothing by itself; the next frame does.
  connect(this, &NoticeImpression::identityChanged, this, [this] { setReported(false); });
}

void NoticeImpression::setTarget(QQuickItem* target) {
  if (target_ == target) return;
  if (windowLink_) disconnect(windowLink_);
  target_ = target;
  if (target_)
    windowLink_ =
        connect(target_, &QQuickItem::windowChanged, this, &NoticeImpression::relinkWindow);
  relinkWindow();
  Q_EMIT targetChanged();
}

void NoticeImpression::relinkWindow() {
  // The old link goes first, or a target moved to another window would still be driven by the
  // frames of the former one.
  if (frameLink_) disconnect(frameLink_);
  if (target_ && target_->window()) {
    // With a threaded render loop frameSwapped comes from the render thread. The queued connection
    // runs afterFrame() on this object's own thread, where items may be read.
    frameLink_ = connect(target_->window(), &QQuickWindow::frameSwapped, this,
                         &NoticeImpression::afterFrame, Qt::QueuedConnection);
  }
}

void NoticeImpression::setReported(bool reported) {
  if (reported_ == reported) return;
  reported_ = reported;
  Q_EMIT reportedChanged();
}

bool NoticeImpression::isShown(QQuickItem* item) {
  if (item == nullptr || item->window() == nullptr || !item->isVisible()) return false;
  if (item->width() <= 0 || item->height() <= 0) return false;
  // The visible part is kept in scene coordinates and only shrinks. An item 100 wide at x 350 in a
  // window 400 wide keeps 50 and still counts.
  QRectF visible = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  visible &= QRectF(QPointF(0, 0), item->window()->size());
  // isVisible() already covers the ancestors, but opacity() is each item's own value, so the whole
  // chain is walked.
  for (QQuickItem* p = item; p != nullptr; p = p->parentItem()) {
    if (p->opacity() <= 0) return false;
    if (p != item && p->clip()) visible &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
    // A page covered by another one of its stack is not on the current route.
    QQuickItem* parent = p->parentItem();
    if (parent != nullptr && parent->inherits("QQuickStackView") &&
        parent->property("currentItem").value<QQuickItem*>() != p) {
      return false;
    }
  }
  return !visible.isEmpty();
}

// The nearest stack wins: the page is the ancestor, or the item itself, whose parent is a stack
// view. A class name like "HomePage_QMLTYPE_12" gives "HomePage".
QString NoticeImpression::screenOf(QQuickItem* item) {
  for (QQuickItem* p = item; p != nullptr; p = p->parentItem()) {
    QQuickItem* parent = p->parentItem();
    if (parent != nullptr && parent->inherits("QQuickStackView")) {
      QString name = QString::fromLatin1(p->metaObject()->className());
      // QML types are named "<Type>_QMLTYPE_<n>".
      if (const qsizetype cut = name.indexOf(QStringLiteral("_QMLTYPE_")); cut > 0)
        name.truncate(cut);
      if (const qsizetype cut = name.indexOf(QStringLiteral("_QML_")); cut > 0) name.truncate(cut);
      return name;
    }
  }
  return QStringLiteral("unknown");
}

void NoticeImpression::afterFrame() {
  if (reported_ || !enabled_ || !isShown(target_)) return;
  if (relevance_.isCallable()) {
    // A script error, or an answer such as false, 1 or "yes", leaves the latch open, so the
    // callback is asked again after the next frame.
    const QJSValue answer = relevance_.call();
    if (answer.isError()) return;
    if (!answer.isUndefined() && !answer.isNull() && !(answer.isBool() && answer.toBool())) return;
  }
  setReported(true);
  // The diagnostic context first: an attempt's id stays unless the notice names its own.
  nlohmann::ordered_json props = services::ClientDiagnostics::context();
  props["screen"] = (screen_.isEmpty() ? screenOf(target_) : screen_).toStdString();
  props["reason"] = reason_.toStdString();
  props["severity"] = severity_.toStdString();
  props["presentation"] = presentation_.toStdString();
  props["ok"] = severity_ == QStringLiteral("info");
  // Written even when empty, so it replaces a value of the same key from the context; fix_id does
  // the same.
  props["service_id"] = serviceId_.toStdString();
  if (!attemptId_.isEmpty()) props["attempt_id"] = attemptId_.toStdString();
  props["fix_id"] = fixId_.toStdString();
  // Seen notices count while signed out too.
  services::AppActionEvents::send("ui_notice_shown", props, true);
  qDebug().noquote() << QStringLiteral("[Notice] seen reason=%1 screen=%2 presentation=%3 ok=%4")
                            .arg(reason_,
                                 QString::fromStdString(props["screen"].get<std::string>()),
                                 presentation_,
                                 severity_ == QStringLiteral("info") ? QStringLiteral("true")
                                                                     : QStringLiteral("false"));
}

}  // namespace tolvan::app
