#pragma once

// The live engine over the testbed backend in an offscreen window with the
// app's navigator, for the keep flow and whatever drives it: the trial's
// sheets show in the window, and the pages the keep flow pushes are recorded
// for the test to answer (sign in at the backend, pay there, or go back).

#include <QQuickView>
#include <QTest>
#include <deque>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/checkout/nopay_keep_flow.h"
#include "app/pages/pages_module.h"
#include "app/services/my_api.h"
#include "app/utils/qml_urls.h"
#include "tests/app/features/nopay/nopay_engine_bed.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/support/placed_click.h"

namespace tolvan::nopay::bed {

// A page the keep flow pushed; `done` answers it.
struct Pushed {
  QString route;
  QVariantMap props;
  std::shared_ptr<async::Completer<QVariant>> done = async::Completer<QVariant>::create();
  std::shared_ptr<app::NopayCheckoutContext> context() const {
    return props.value("nopayCheckout").value<std::shared_ptr<app::NopayCheckoutContext>>();
  }
};

// Only a fault waits this long.
inline constexpr int kWindowWait = 30'000;

struct KeepWindow : Engine {
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> apiBase;
  std::unique_ptr<QQuickView> view;
  QString savedBase;
  QUrl bare = QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_bare.qml"));
  std::deque<Pushed> pushes;

  void SetUp() override {
    Engine::SetUp();
    apiBase.emplace(QStringList{backend->base()},
                    tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    savedBase = app::appQmlBase();
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    view = std::make_unique<QQuickView>();
    app::installPages(*view->engine());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(420, 900);
    // The window's snack bar beside the navigator, as the app's root has it.
    view->setSource(QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_nav_host.qml")));
    ASSERT_EQ(view->status(), QQuickView::Ready);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    app::qelNavigatorKey().attach(view->rootObject()->findChild<QQuickItem*>("routesHost"), bare,
                                  {});
    NopayKeepPages::push = [this](QQuickItem*, QString route,
                                  app::PageSpec page) -> async::Task<QVariant> {
      Pushed pushed;
      pushed.route = route;
      pushed.props = page.properties;
      auto done = pushed.done;
      pushes.push_back(std::move(pushed));
      co_return co_await *done;
    };
    NopayKeepPages::yours = [](QQuickItem*, NopayEngine&, NopayOrderPlan, bool,
                               bool) -> async::Task<> { co_return; };
  }
  // The visible item of that name in the window, sheets included.
  QQuickItem* shown(const QString& name) {
    return tolvan::testing::shownNamed(view->contentItem(), name);
  }
  // A click on that item once it shows and the window has laid it out.
  void tap(const QString& name) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(name) != nullptr; }, kWindowWait))
        << name.toStdString();
    const std::optional<QPoint> at = tolvan::testing::placedMiddle(shown(name), kWindowWait);
    ASSERT_TRUE(at) << name.toStdString() << " never settled";
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, *at);
  }
  void TearDown() override {
    NopayKeepPages::push = nullptr;
    NopayKeepPages::yours = nullptr;
    view.reset();
    app::appQmlBase() = savedBase;
    Engine::TearDown();
    apiBase.reset();
  }
};

}  // namespace tolvan::nopay::bed
