/*
 * Gives an item the paddings of the TV shell around it by looking up named properties on its
 * ancestors. relink() finds the shell and rebuilds the connections whenever the item's parent or
 * window changes; the getters then read live values, and changed() tells bindings to ask again.
 * Without a shell the paddings are 0.
 */
#include "app/widgets/safe_area.h"

#include <QQuickWindow>

#include "app/services/tv_device.h"
#include "app/widgets/kit_rules.h"

namespace tolvan::app {

namespace {
constexpr const char* kTop = "tvShellTopPadding";
constexpr const char* kBottom = "tvShellBottomPadding";
}  // namespace

SafeAreaAttached::SafeAreaAttached(QObject* owner) : QObject(owner), item_(qobject_cast<QQuickItem*>(owner)) {
  // Made once and kept out of links_, so relink() does not drop it.
  connect(&services::TvDevice::instance(), &services::TvDevice::changed, this, &SafeAreaAttached::changed);
  if (item_) {
    connect(item_, &QQuickItem::parentChanged, this, &SafeAreaAttached::relink);
    connect(item_, &QQuickItem::windowChanged, this, &SafeAreaAttached::relink);
  }
  relink();
}

void SafeAreaAttached::relink() {
  // Links to the former shell and window go first; otherwise they would pile up and keep firing
  // changed().
  for (const auto& link : links_) disconnect(link);
  links_.clear();
  shell_ = nullptr;
  for (QQuickItem* p = item_; p != nullptr; p = p->parentItem()) {
    if (p->property(kTop).isValid()) {
      shell_ = p;
      break;
    }
  }
  // The shell is known only by property names, so its notify signal is found through the
  // meta-object and tied to changed(). A property without such a signal is still read, but its
  // changes are not followed.
  auto follow = [this](QObject* object, const char* name) {
    const QMetaObject* meta = object->metaObject();
    const int index = meta->indexOfProperty(name);
    if (index < 0 || !meta->property(index).hasNotifySignal()) return;
    const QMetaMethod changedSignal = metaObject()->method(metaObject()->indexOfSignal("changed()"));
    links_ << connect(object, meta->property(index).notifySignal(), this, changedSignal);
  };
  if (shell_) {
    follow(shell_, kTop);
    follow(shell_, kBottom);
  }
  if (item_ && item_->window()) links_ << connect(item_->window(), &QWindow::heightChanged, this, &SafeAreaAttached::changed);
  emit changed();
}

double SafeAreaAttached::top() const { return shell_ ? shell_->property(kTop).toDouble() : 0; }
double SafeAreaAttached::bottom() const { return shell_ ? shell_->property(kBottom).toDouble() : 0; }

double SafeAreaAttached::tvBottomInset() const {
  const double height = item_ && item_->window() ? item_->window()->height() : 0;
  // The qualified name is needed, as this method hides the free function. In TV mode a window 1080
  // high gives 54.
  return tolvan::app::tvBottomInset(height, services::TvDevice::isTv());
}

}  // namespace tolvan::app
