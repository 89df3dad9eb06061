/*
 * Recomputes the media data when the item's size or the shared fold snapshot changes. All three
 * triggers lead to update(), which compares before it stores and signals.
 */
#include "app/utils/fold_aware_media_query.h"

namespace tolvan::app {

FoldAwareMediaQuery::FoldAwareMediaQuery(QQuickItem* parent) : QQuickItem(parent) {
  listener_ = FoldRegions::current().addListener([this](const FoldSnapshot&) { update(); });
  connect(this, &QQuickItem::widthChanged, this, &FoldAwareMediaQuery::update);
  connect(this, &QQuickItem::heightChanged, this, &FoldAwareMediaQuery::update);
}

FoldAwareMediaQuery::~FoldAwareMediaQuery() {
  // The listener captures this, so it must be gone before the item is; a later snapshot change
  // would otherwise call into a destroyed object.
  FoldRegions::current().removeListener(listener_);
}

void FoldAwareMediaQuery::update() {
  MediaData ambient;
  ambient.size = size();
  const FoldSnapshot& snapshot = FoldRegions::current().value();
  MediaData next = snapshot.isEmpty() ? ambient : applyFoldSnapshot(ambient, snapshot);
  // Without this check, bindings on paddingTop and folds would be evaluated again after updates
  // that changed nothing.
  if (next == media_) return;
  media_ = std::move(next);
  Q_EMIT mediaChanged();
}

QVariantList FoldAwareMediaQuery::folds() const {
  QVariantList out;
  for (const DisplayFeature& feature : media_.displayFeatures) out << feature.bounds;
  return out;
}

}  // namespace tolvan::app
