#pragma once

// Attached objects that depend on an item's ancestors: the page shell's
// paddings (`SafeArea`), the page stack (`PageStack`), the page
// background (`PrimaryBackgroundScope`) and the item's place in another
// item (`ItemPlace`). Each one follows its item's
// ancestor chain, finds what it looks for again whenever an ancestor is
// re-parented, and tells QML when what it reports changed.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

namespace tolvan::app {

class AncestorWatch : public QObject {
  Q_OBJECT
 public:
  explicit AncestorWatch(QObject* owner);

 Q_SIGNALS:
  void changed();

 protected:
  // Finds the ancestor again and connects what `changed` follows; called on
  // every change of the chain.
  virtual void relink() = 0;
  void rebuild();
  // Emits `changed` whenever `object`'s property `name` changes.
  void follow(QObject* object, const char* name);
  void followSignal(QObject* object, const char* normalizedSignal);
  // Rebuilds whenever `from` or one of its ancestors is re-parented.
  void rebuildOnReparent(QQuickItem* from);
  QQuickItem* nearest(const std::function<bool(QQuickItem*)>& test) const;

  QPointer<QQuickItem> item_;

 private:
  QList<QMetaObject::Connection> links_;
};

class SafeAreaAttached : public AncestorWatch {
  Q_OBJECT
  Q_PROPERTY(double top READ top NOTIFY changed)
  Q_PROPERTY(double bottom READ bottom NOTIFY changed)
  Q_PROPERTY(double tvBottomInset READ tvBottomInset NOTIFY changed)
 public:
  explicit SafeAreaAttached(QObject* owner);
  double top() const;
  double bottom() const;
  double tvBottomInset() const;

 protected:
  void relink() override;

 private:
  QPointer<QQuickItem> shell_;
};

// `SafeArea.top` and `SafeArea.bottom`: the safe-area paddings that the
// page's TvShell gives it (5 % of the screen height more in TV mode);
// `SafeArea.tvBottomInset`: what pages add at the bottom edge in TV mode.
class SafeArea : public QObject {
  Q_OBJECT
  QML_ATTACHED(SafeAreaAttached)
 public:
  static SafeAreaAttached* qmlAttachedProperties(QObject* owner) {
    return new SafeAreaAttached(owner);
  }
};

class PageStackAttached : public AncestorWatch {
  Q_OBJECT
  Q_PROPERTY(bool canPop READ canPop NOTIFY changed)
  Q_PROPERTY(bool isCurrent READ isCurrent NOTIFY changed)
 public:
  explicit PageStackAttached(QObject* owner);
  bool canPop() const;
  bool isCurrent() const;
  // Goes back one page; nothing without a page to go back to.
  Q_INVOKABLE void pop();

 protected:
  void relink() override;

 private:
  QPointer<QQuickItem> stack_;
  QPointer<QQuickItem> page_;
};

// `PageStack.canPop`, `PageStack.isCurrent` (the item's page is the top of
// its stack) and `PageStack.pop()`, for any item of a page.
class PageStack : public QObject {
  Q_OBJECT
  QML_ATTACHED(PageStackAttached)
 public:
  static PageStackAttached* qmlAttachedProperties(QObject* owner) {
    return new PageStackAttached(owner);
  }
};

class PrimaryBackgroundScopeAttached : public AncestorWatch {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* background READ background NOTIFY changed)
  Q_PROPERTY(int kind READ kind NOTIFY changed)
  Q_PROPERTY(QPointF offset READ offset NOTIFY changed)
  Q_PROPERTY(bool laidOut READ laidOut NOTIFY changed)
 public:
  explicit PrimaryBackgroundScopeAttached(QObject* owner);
  QQuickItem* background() const { return background_; }
  int kind() const;
  // Where the item's top-left corner lies in the background's coordinates.
  QPointF offset() const;
  // Whether the background is a laid-out box and the item is in a window.
  bool laidOut() const;

 protected:
  void relink() override;

 private:
  QPointer<QQuickItem> background_;
};

// `PrimaryBackgroundScope.background` and `.kind`: the nearest enclosing
// PrimaryBackground of an item (null and -1 when there is none).
class PrimaryBackgroundScope : public QObject {
  Q_OBJECT
  QML_ATTACHED(PrimaryBackgroundScopeAttached)
 public:
  static PrimaryBackgroundScopeAttached* qmlAttachedProperties(QObject* owner) {
    return new PrimaryBackgroundScopeAttached(owner);
  }
};

class ItemPlaceAttached : public AncestorWatch {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* within READ within WRITE setWithin NOTIFY withinChanged)
  Q_PROPERTY(QRectF rect READ rect NOTIFY changed)
  Q_PROPERTY(bool plain READ plain NOTIFY changed)
 public:
  explicit ItemPlaceAttached(QObject* owner);
  QQuickItem* within() const { return within_; }
  void setWithin(QQuickItem* within);
  // The item's box in `within`'s coordinates (in the scene's without it).
  QRectF rect() const;
  // Whether the item shows, and an item of `within` laid over `rect` is
  // drawn as a child of the item would be: nothing between them and their
  // common ancestor fades, scales, turns or clips.
  bool plain() const;

 Q_SIGNALS:
  void withinChanged();

 protected:
  void relink() override;

 private:
  // The items of `from`'s chain below the first that holds `other` too.
  static QList<QQuickItem*> chainBelowCommon(QQuickItem* from, QQuickItem* other);

  QPointer<QQuickItem> within_;
};

// `ItemPlace.rect` and `ItemPlace.plain` of an item, against `ItemPlace.within`:
// for drawing an item elsewhere in the tree exactly over another one's place.
class ItemPlace : public QObject {
  Q_OBJECT
  QML_ATTACHED(ItemPlaceAttached)
 public:
  static ItemPlaceAttached* qmlAttachedProperties(QObject* owner) {
    return new ItemPlaceAttached(owner);
  }
};

}  // namespace tolvan::app
