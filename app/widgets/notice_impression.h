#pragma once

// Tracks one shown notice: after the first frame in which its target is on
// the current page, has a size, lies at least partly on screen and inside
// its ancestors' clips and is not hidden or fully transparent, it sends
// "ui_notice_shown" once. A relevance callback answering anything but true
// (or nothing) holds the report back; a change of what the notice is allows
// a new report.

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>

namespace tolvan::app {

class NoticeImpression : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(bool enabled MEMBER enabled_ NOTIFY changed)
  Q_PROPERTY(QString reason MEMBER reason_ NOTIFY identityChanged)
  Q_PROPERTY(QString severity MEMBER severity_ NOTIFY identityChanged)
  Q_PROPERTY(QString presentation MEMBER presentation_ NOTIFY changed)
  // The screen the event names; empty: the type name of the page around the target.
  Q_PROPERTY(QString screen MEMBER screen_ NOTIFY changed)
  Q_PROPERTY(QVariantList identity MEMBER identity_ NOTIFY identityChanged)
  Q_PROPERTY(QString serviceId MEMBER serviceId_ NOTIFY identityChanged)
  Q_PROPERTY(QString attemptId MEMBER attemptId_ NOTIFY identityChanged)
  Q_PROPERTY(QString fixId MEMBER fixId_ NOTIFY identityChanged)
  Q_PROPERTY(QJSValue relevance READ relevance WRITE setRelevance NOTIFY changed)
  Q_PROPERTY(bool reported READ reported NOTIFY reportedChanged)

 public:
  explicit NoticeImpression(QObject* parent = nullptr);

  QQuickItem* target() const { return target_; }
  void setTarget(QQuickItem* target);
  bool reported() const { return reported_; }
  QJSValue relevance() const { return relevance_; }
  void setRelevance(const QJSValue& relevance) {
    relevance_ = relevance;
    Q_EMIT changed();
  }

  // Whether `item` shows on screen now, as the report requires.
  static bool isShown(QQuickItem* item);
  // The type name of the page around `item`, "unknown" when none.
  static QString screenOf(QQuickItem* item);

 Q_SIGNALS:
  void targetChanged();
  void changed();
  void identityChanged();
  void reportedChanged();

 private:
  void relinkWindow();
  void afterFrame();
  void setReported(bool reported);

  QPointer<QQuickItem> target_;
  QMetaObject::Connection frameLink_;
  QMetaObject::Connection windowLink_;
  bool enabled_ = true;
  QString reason_;
  QString severity_;
  QString presentation_;
  QString screen_;
  QVariantList identity_;
  QString serviceId_;
  QString attemptId_;
  QString fixId_;
  QJSValue relevance_;
  bool reported_ = false;
};

}  // namespace tolvan::app
