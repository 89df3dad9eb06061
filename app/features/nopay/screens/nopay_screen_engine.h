#pragma once

// What every trial page and sheet needs of the engine it was given: its
// view, its UI event recorder and, for the live engine only, its pick stop.
// Any engine works: the live one, the inert one, or one a test drives.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <functional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/ui/nopay_ui_events.h"

namespace tolvan::nopay {

class NopayLiveEngine;

// The engine's own recorder; an engine without one gets one that lives as
// long as it does, so a sheet's open time is measured on one recorder.
NopayUiEvents& nopayUiOf(NopayEngine& engine);
NopayLiveEngine* nopayLiveOf(NopayEngine& engine);
// The engine a page or sheet was handed as a QML property; the current one when none.
NopayEngine& nopayEngineOf(QObject* engine);

// Pops the navigator's top route only while it is `page`'s: a page closing
// itself never closes the route above or below it.
void nopayPopOwnRoute(QQuickItem* page, const QVariant& result = QVariant());
// Removes `page`'s own route wherever it stands, once: the routes above and
// below it stay.
void nopayRemoveOwnRoute(QQuickItem* page, const QVariant& result = QVariant());
// How the trial's pages close themselves; tests without a navigator replace it.
struct NopayRoutes {
  static inline std::function<void(QQuickItem*, QVariant)> pop = nopayPopOwnRoute;
  static inline std::function<void(QQuickItem*, QVariant)> remove = nopayRemoveOwnRoute;
};

}  // namespace tolvan::nopay
