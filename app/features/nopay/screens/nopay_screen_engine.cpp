#include "app/features/nopay/screens/nopay_screen_engine.h"

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/utils/my_navigator.h"

namespace tolvan::nopay {

namespace {

class NopayUiHolder : public QObject {
 public:
  explicit NopayUiHolder(NopayEngine& engine) : QObject(&engine), ui(engine.sink()) {
    setObjectName(QStringLiteral("nopay-ui-events"));
  }
  NopayUiEvents ui;
};

}  // namespace

NopayUiEvents& nopayUiOf(NopayEngine& engine) {
  if (auto* live = qobject_cast<NopayLiveEngine*>(&engine)) return live->ui();
  if (auto* off = qobject_cast<NopayEngineOff*>(&engine)) return off->ui();
  for (QObject* child : engine.children())
    if (auto* holder = dynamic_cast<NopayUiHolder*>(child)) return holder->ui;
  return (new NopayUiHolder(engine))->ui;
}

NopayLiveEngine* nopayLiveOf(NopayEngine& engine) {
  return qobject_cast<NopayLiveEngine*>(&engine);
}

NopayEngine& nopayEngineOf(QObject* engine) {
  if (auto* given = qobject_cast<NopayEngine*>(engine)) return *given;
  return Nopay::engine();
}

void nopayPopOwnRoute(QQuickItem* page, const QVariant& result) {
  app::NavigatorState* nav = app::qelNavigatorKey().currentState();
  if (nav == nullptr || page == nullptr || !nav->canPop()) return;
  // `page` is the route's page itself or an item inside it.
  for (QQuickItem* at = page; at; at = at->parentItem()) {
    if (at == nav->currentPage()) {
      nav->pop(result);
      return;
    }
  }
}

void nopayRemoveOwnRoute(QQuickItem* page, const QVariant& result) {
  app::NavigatorState* nav = app::qelNavigatorKey().currentState();
  if (nav != nullptr && page != nullptr) nav->removeRouteOf(page, result);
}

}  // namespace tolvan::nopay
