/*
 * Gives QML live values that depend on where an item sits in the visual tree. The base class
 * listens to parentChanged along the whole ancestor chain; any move runs rebuild, which drops the
 * old links, lets the subclass find its ancestor again in relink, and emits `changed`. Between
 * rebuilds, follow forwards the notify signals of single properties straight to `changed`. The
 * getters compute from the ancestors on each call and fall back to neutral values when nothing was
 * found.
 */
#include "app/widgets/ancestor_watch.h"

#include <QJSValue>
#include <QQuickWindow>

#include "app/utils/tv_device.h"
#include "app/widgets/kit_rules.h"
#include "app/widgets/widgets_kit.h"

namespace tolvan::app {

namespace {
constexpr const char* kShellTop = "tvShellTopPadding";
constexpr const char* kShellBottom = "tvShellBottomPadding";
constexpr const char* kBackgroundKind = "primaryBackgroundKind";
}  // namespace

// An owner that is not a QQuickItem leaves item_ null, which the methods below allow for. The
// first rebuild is left to each subclass constructor, because relink is still pure virtual while
// this one runs.
AncestorWatch::AncestorWatch(QObject* owner)
    : QObject(owner), item_(qobject_cast<QQuickItem*>(owner)) {}

void AncestorWatch::rebuild() {
  // Without this, ancestors the item has left would keep triggering rebuilds, and each rebuild
  // would add another set of links.
  for (const auto& link : links_) disconnect(link);
  links_.clear();
  // Starts at the item itself, so its own move to a new parent counts too.
  for (QQuickItem* p = item_; p != nullptr; p = p->parentItem()) {
    links_ << connect(p, &QQuickItem::parentChanged, this, &AncestorWatch::rebuild,
                      Qt::UniqueConnection);
  }
  if (item_) links_ << connect(item_, &QQuickItem::windowChanged, this, &AncestorWatch::rebuild);
  // Comes after the clearing above, because relink adds its own connections to links_.
  relink();
  Q_EMIT changed();
}

void AncestorWatch::follow(QObject* object, const char* name) {
  const QMetaObject* meta = object->metaObject();
  const int index = meta->indexOfProperty(name);
  // A property that is missing or has no notify signal is skipped silently; its changes then show
  // only after the next rebuild or another signal.
  if (index < 0 || !meta->property(index).hasNotifySignal()) return;
  // Signal is connected to signal by meta-method, since the property is known only by its name at
  // run time.
  const QMetaMethod target = staticMetaObject.method(staticMetaObject.indexOfSignal("changed()"));
  links_ << connect(object, meta->property(index).notifySignal(), this, target);
}

void AncestorWatch::followSignal(QObject* object, const char* normalizedSignal) {
  // The signature has to match exactly, argument types included, or nothing is connected.
  const int index = object->metaObject()->indexOfSignal(normalizedSignal);
  if (index < 0) return;
  const QMetaMethod target = staticMetaObject.method(staticMetaObject.indexOfSignal("changed()"));
  links_ << connect(object, object->metaObject()->method(index), this, target);
}

void AncestorWatch::rebuildOnReparent(QQuickItem* from) {
  for (QQuickItem* p = from; p != nullptr; p = p->parentItem())
    links_ << connect(p, &QQuickItem::parentChanged, this, &AncestorWatch::rebuild);
}

QQuickItem* AncestorWatch::nearest(const std::function<bool(QQuickItem*)>& test) const {
  // Starts at the parent, so an item is never its own match.
  for (QQuickItem* p = item_ ? item_->parentItem() : nullptr; p != nullptr; p = p->parentItem()) {
    if (test(p)) return p;
  }
  return nullptr;
}

// --- SafeArea

SafeAreaAttached::SafeAreaAttached(QObject* owner) : AncestorWatch(owner) {
  // Kept out of links_, so that rebuild does not cut it: TV mode does not depend on the ancestors.
  connect(&services::TvDevice::instance(), &services::TvDevice::changed, this,
          &AncestorWatch::changed);
  rebuild();
}

void SafeAreaAttached::relink() {
  // The shell is recognized by having the property, whatever its type; the nearest one wins.
  shell_ = nearest([](QQuickItem* p) { return p->property(kShellTop).isValid(); });
  if (shell_) {
    follow(shell_, kShellTop);
    follow(shell_, kShellBottom);
  }
  // tvBottomInset is worked out from the window's height, so a resize has to reach QML as well.
  if (item_ && item_->window()) followSignal(item_->window(), "heightChanged(int)");
}

double SafeAreaAttached::top() const {
  return shell_ ? shell_->property(kShellTop).toDouble() : 0;
}
double SafeAreaAttached::bottom() const {
  return shell_ ? shell_->property(kShellBottom).toDouble() : 0;
}

double SafeAreaAttached::tvBottomInset() const {
  const double height = item_ && item_->window() ? item_->window()->height() : 0;
  return tolvan::app::tvBottomInset(height, services::TvDevice::isTv());
}

// --- PageStack

PageStackAttached::PageStackAttached(QObject* owner) : AncestorWatch(owner) {
  rebuild();
}

void PageStackAttached::relink() {
  // Cleared first, since the item may have moved out of its stack and the search below may find
  // nothing.
  stack_ = nullptr;
  page_ = nullptr;
  for (QQuickItem* p = item_; p != nullptr; p = p->parentItem()) {
    // The page is the item in the chain whose direct parent is a stack view. The search begins at
    // the item itself, so a page's root finds its own stack, and with nested stacks the innermost
    // is used.
    if (p->parentItem() != nullptr && p->parentItem()->inherits("QQuickStackView")) {
      page_ = p;
      stack_ = p->parentItem();
      break;
    }
  }
  if (stack_) {
    follow(stack_, "depth");
    follow(stack_, "currentItem");
  }
}

bool PageStackAttached::canPop() const {
  return stack_ && stack_->property("depth").toInt() > 1;
}

bool PageStackAttached::isCurrent() const {
  return stack_ && page_ && stack_->property("currentItem").value<QQuickItem*>() == page_;
}

void PageStackAttached::pop() {
  // A positive canPop also means that stack_ is not null for the calls below.
  if (!canPop()) return;
  // The stack's pop is a script function: call it through the engine.
  if (QQmlEngine* engine = qmlEngine(stack_)) {
    // The stack is passed as the instance, so that the script function sees it as `this`.
    QJSValue self = engine->toScriptValue(stack_.data());
    self.property(QStringLiteral("pop")).callWithInstance(self);
  }
}

// --- PrimaryBackgroundScope

PrimaryBackgroundScopeAttached::PrimaryBackgroundScopeAttached(QObject* owner)
    : AncestorWatch(owner) {
  rebuild();
}

void PrimaryBackgroundScopeAttached::relink() {
  background_ = nearest([](QQuickItem* p) { return p->property(kBackgroundKind).isValid(); });
  if (!background_) return;
  follow(background_, kBackgroundKind);
  follow(background_, "width");
  follow(background_, "height");
  // The offset changes when anything between the item and the background moves.
  for (QQuickItem* p = item_; p != nullptr && p != background_; p = p->parentItem()) {
    follow(p, "x");
    follow(p, "y");
  }
}

int PrimaryBackgroundScopeAttached::kind() const {
  // -1 keeps "no background" apart from a kind of 0.
  return background_ ? background_->property(kBackgroundKind).toInt() : -1;
}

QPointF PrimaryBackgroundScopeAttached::offset() const {
  // The same (0, 0) is also a real offset, so it does not tell whether there is a background;
  // laidOut does.
  if (!background_ || !item_) return {};
  return item_->mapToItem(background_, QPointF(0, 0));
}

bool PrimaryBackgroundScopeAttached::laidOut() const {
  return background_ && item_ && item_->window() != nullptr && background_->width() > 0 &&
         background_->height() > 0;
}

// --- ItemPlace

ItemPlaceAttached::ItemPlaceAttached(QObject* owner) : AncestorWatch(owner) {
  rebuild();
}

void ItemPlaceAttached::setWithin(QQuickItem* within) {
  if (within_ == within) return;
  within_ = within;
  Q_EMIT withinChanged();
  rebuild();
}

// With item A under P under R, and `other` W directly under R, A gives [A, P] and W gives [W]. If
// `other` lies inside `from` the list is empty, and without `other` it runs up to the root.
QList<QQuickItem*> ItemPlaceAttached::chainBelowCommon(QQuickItem* from, QQuickItem* other) {
  QList<QQuickItem*> chain;
  for (QQuickItem* p = from; p != nullptr; p = p->parentItem()) {
    if (other != nullptr && (p == other || p->isAncestorOf(other))) break;
    chain << p;
  }
  return chain;
}

void ItemPlaceAttached::relink() {
  if (!item_) return;
  follow(item_, "width");
  follow(item_, "height");
  follow(item_, "visible");
  // `within` may sit on another branch, whose moves the links made in rebuild do not cover, though
  // they change the common ancestor.
  rebuildOnReparent(within_);
  if (within_) follow(within_, "visible");
  // What moves, fades, scales, turns or clips either one against the other.
  for (QQuickItem* from : {item_.data(), within_.data()}) {
    if (from == nullptr) continue;
    QQuickItem* other = from == item_ ? within_.data() : item_.data();
    for (QQuickItem* p : chainBelowCommon(from, other)) {
      for (const char* name : {"x", "y", "opacity", "scale", "rotation", "clip"}) follow(p, name);
    }
  }
}

QRectF ItemPlaceAttached::rect() const {
  if (!item_) return {};
  const QRectF box(0, 0, item_->width(), item_->height());
  return within_ ? item_->mapRectToItem(within_, box) : item_->mapRectToScene(box);
}

bool ItemPlaceAttached::plain() const {
  // isVisible also takes hidden ancestors into account, so the loop below need not look at
  // visibility.
  if (!item_ || !item_->isVisible() || (within_ && !within_->isVisible())) return false;
  // Both branches are checked, because an effect on either side alone would make the two drawings
  // differ.
  for (QQuickItem* from : {item_.data(), within_.data()}) {
    if (from == nullptr) continue;
    QQuickItem* other = from == item_ ? within_.data() : item_.data();
    for (QQuickItem* p : chainBelowCommon(from, other)) {
      if (p->opacity() != 1 || p->scale() != 1 || p->rotation() != 0) return false;
      // Their own clip cuts only their children; an ancestor's cuts the item.
      if (p != from && p->clip()) return false;
    }
  }
  return true;
}

}  // namespace tolvan::app
