#pragma once

// Placed around the whole application: gives its descendants the layout's
// media data adjusted by the current fold snapshot (a larger top padding,
// the folds as display features). With an empty snapshot they are exactly
// the window's.

#include <QQuickItem>
#include <QRectF>
#include <QVariantList>

#include "app/utils/fold_regions.h"

namespace tolvan::app {

class FoldAwareMediaQuery : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(double paddingTop READ paddingTop NOTIFY mediaChanged)
  Q_PROPERTY(QVariantList folds READ folds NOTIFY mediaChanged)

 public:
  explicit FoldAwareMediaQuery(QQuickItem* parent = nullptr);
  ~FoldAwareMediaQuery() override;

  const MediaData& media() const { return media_; }
  double paddingTop() const { return media_.paddingTop; }
  QVariantList folds() const;

 Q_SIGNALS:
  void mediaChanged();

 private:
  void update();

  int listener_ = 0;
  MediaData media_;
};

}  // namespace tolvan::app
