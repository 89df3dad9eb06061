// Frames per second and CPU time per frame of each animated status design on
// the real home page under software rendering at the program's 400 × 720
// window, against the plain design measured in the same run. The plain
// design's baseline is its connecting state, where its border turns on every
// frame: the pace the page keeps with the least art.
//
//   status_art_bench [seconds per design, default 2]

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <string>
#include <vector>

#include "app/pages/home/home_page.h"
#include "app/pages/pages_module.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/widgets/home/status_design.h"
#include "bench/frame_meter.h"

namespace {

using tolvan::app::ConnectLabelVariant;
using tolvan::app::ConnectState;
using tolvan::app::HomePageState;
using tolvan::app::VpnStatusDesign;
using tolvan::app::VpnStatusDesignFlag;

using Figures = tolvan::bench::FrameFigures;

// Frames swapped and CPU spent while `design` shows `state` for `seconds`.
Figures measure(QQuickView& view, HomePageState& page, VpnStatusDesign design, ConnectState state,
                double seconds) {
  VpnStatusDesignFlag::instance().setForTest(design, ConnectLabelVariant::b);
  page.connectState_ = state;
  Q_EMIT page.changed();
  QTest::qWait(400);  // transitions settle
  return tolvan::bench::countFrames(view, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  tolvan::app::MyVPN::driverFactory = [](tolvan::vpn::VPNProtocolType) {
    return tolvan::app::DriverPtr();
  };

  QQuickView view;
  tolvan::app::installPages(*view.engine());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(400, 720);
  view.setSource(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")));
  if (view.status() != QQuickView::Ready) {
    std::fprintf(stderr, "status_art_bench: the home page did not load\n");
    return 1;
  }
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) return 1;
  auto* page = view.rootObject()->property("homeState").value<HomePageState*>();
  if (page == nullptr) return 1;
  // No poll may put the button back while a state is measured.
  page->dispose();

  struct Case {
    VpnStatusDesign design;
    ConnectState state;
    const char* stateName;
  };
  const std::vector<Case> cases{
      {VpnStatusDesign::globe, ConnectState::connecting, "connecting"},
      {VpnStatusDesign::globe, ConnectState::connect, "connected"},
      {VpnStatusDesign::liquid, ConnectState::connecting, "connecting"},
      {VpnStatusDesign::liquid, ConnectState::connect, "connected"},
      {VpnStatusDesign::jelly, ConnectState::connecting, "connecting"},
      {VpnStatusDesign::jelly, ConnectState::disconnect, "idle"},
      {VpnStatusDesign::halo, ConnectState::connecting, "connecting"},
      {VpnStatusDesign::halo, ConnectState::connect, "connected"},
      {VpnStatusDesign::arc, ConnectState::connecting, "connecting"},
      {VpnStatusDesign::gearC, ConnectState::disconnect, "idle"},
  };
  for (const Case& c : cases) {
    const Figures plain =
        measure(view, *page, VpnStatusDesign::current, ConnectState::connecting, seconds);
    const Figures art = measure(view, *page, c.design, c.state, seconds);
    std::printf(
        "status_art %-6s %-10s: %5.1f fps, %5.2f ms CPU/frame; plain %5.1f fps, %5.2f ms "
        "CPU/frame; fps ratio %.2f, CPU ratio %.2f\n",
        tolvan::app::designName(c.design).toStdString().c_str(), c.stateName, art.fps,
        art.cpuMsPerFrame, plain.fps, plain.cpuMsPerFrame, plain.fps > 0 ? art.fps / plain.fps : 0,
        plain.cpuMsPerFrame > 0 ? art.cpuMsPerFrame / plain.cpuMsPerFrame : 0);
    std::fflush(stdout);
  }
  view.close();
  tolvan::app::MyVPN::resetForTesting();
  return 0;
}
