// Frame time of the real home page while a free test runs (the trial engine
// telling a new countdown once a second, as the live one does) against the
// idle home page, both under software rendering at the program's 400 × 720
// window in the same run. Nothing but the page asks for frames, so the
// difference is what the running test costs the page. Each phase is measured
// once the status art has played its settling loops and rests, as a user sees
// the page after its first seconds; a forced redraw of each frame then
// compares the work of one frame in each phase.
//
//   home_trial_bench [seconds per phase, default 3]

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/pages/pages_module.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/widgets/home/ring_art_item.h"
#include "bench/frame_meter.h"

namespace {

namespace nopay = tolvan::nopay;

// An engine that shows a given view and tells each change, as the live one does.
class ShownEngine : public nopay::NopayEngine {
 public:
  nopay::NopayHomeView shown = nopay::NopayHomeView::hidden();
  nopay::NopayHomeView view() override { return shown; }
  nopay::NopayEventSink& sink() override { return sink_; }
  tolvan::async::Task<nopay::NopayStartResult> start(QString, bool) override {
    co_return nopay::NopayStartResult::of(nopay::NopayStartResultKind::busy);
  }
  tolvan::async::Task<> refresh(bool) override { co_return; }
  tolvan::async::Task<bool> turnOn() override { co_return false; }
  tolvan::async::Task<> turnOff() override { co_return; }
  std::vector<nopay::NopayLocationOption> locationOptions() override { return {}; }
  void show(nopay::NopayHomeView next) {
    shown = std::move(next);
    Q_EMIT changed();
  }

 private:
  nopay::NopayDroppingSink sink_;
};

nopay::NopayHomeView runningView(std::int64_t secondsLeft) {
  nopay::NopayHomeView v;
  v.stage = nopay::NopayHomeStage::running;
  v.tunnelLook = nopay::NopayTunnelLook::connected;
  v.secondsLeft = secondsLeft;
  v.localEnd = QDateTime::currentDateTime().addSecs(secondsLeft);
  v.exitPlace = {QStringLiteral("NL"), QStringLiteral("Netherlands"), QStringLiteral("Amsterdam")};
  v.chips = {{nopay::NopayCheckCategory::foreign, nopay::NopayChipState::ok},
             {nopay::NopayCheckCategory::video, nopay::NopayChipState::ok},
             {nopay::NopayCheckCategory::social, nopay::NopayChipState::ok},
             {nopay::NopayCheckCategory::messenger, nopay::NopayChipState::ok}};
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  tolvan::app::Translations::instance().useLocale(QStringLiteral("en"));
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  tolvan::app::MyVPN::driverFactory = [](tolvan::vpn::VPNProtocolType) {
    return tolvan::app::DriverPtr();
  };
  // The engine stays this one: no live engine is built after the first frame.
  tolvan::app::NopayHomeHooks::afterFirstFrame = [](std::function<void()>) {};
  ShownEngine engine;
  nopay::Nopay::setEngine(&engine);

  QQuickView view;
  tolvan::app::installPages(*view.engine());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(400, 720);
  view.setSource(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")));
  if (view.status() != QQuickView::Ready) {
    std::fprintf(stderr, "home_trial_bench: the home page did not load\n");
    return 1;
  }
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) return 1;
  auto* page = view.rootObject()->property("homeState").value<tolvan::app::HomePageState*>();
  if (page == nullptr) return 1;
  // A steady state's art plays its loops after each change, then rests: until
  // then every frame is the art's, not the page's.
  const auto pieces = view.rootObject()->findChildren<tolvan::app::RingArtItem*>();
  const auto artRests = [&] {
    for (const auto* piece : pieces)
      if (piece->running()) return false;
    return true;
  };
  // A change's transitions (the card coming in, the ring fitting around it)
  // have ended once no frame came for half the countdown's step.
  QElapsedTimer sinceFrame;
  sinceFrame.start();
  QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { sinceFrame.restart(); });
  const auto settled = [&] { return artRests() && sinceFrame.elapsed() > 500; };
  // The page stays live: its polls and the trial's hooks run in both phases.
  if (!QTest::qWaitFor(settled, 30000)) {
    std::fprintf(stderr, "home_trial_bench: the idle page never came to rest\n");
    return 1;
  }
  const auto idle = tolvan::bench::countFrames(view, seconds);
  const auto idleFrame = tolvan::bench::countFrames(view, seconds, true);

  std::int64_t left = 600;
  engine.show(runningView(left));
  QTimer notices;
  QObject::connect(&notices, &QTimer::timeout, [&] { engine.show(runningView(--left)); });
  notices.start(1000);
  if (!QTest::qWaitFor(settled, 30000)) {
    std::fprintf(stderr, "home_trial_bench: the running test's page never came to rest\n");
    return 1;
  }
  const auto running = tolvan::bench::countFrames(view, seconds);
  const auto runningFrame = tolvan::bench::countFrames(view, seconds, true);
  notices.stop();
  if (page->trialCard().value(QStringLiteral("title")).toString().isEmpty()) {
    std::fprintf(stderr, "home_trial_bench: the home page never showed the running test\n");
    return 1;
  }

  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf(
      "home_trial running: %5.1f fps, %6.1f ms CPU/s; idle %5.1f fps, %6.1f ms CPU/s; "
      "CPU/s ratio %.2f; a forced frame: running %5.2f ms CPU, idle %5.2f ms CPU, ratio %.2f\n",
      running.fps, running.cpuMsPerSecond, idle.fps, idle.cpuMsPerSecond,
      ratio(running.cpuMsPerSecond, idle.cpuMsPerSecond), runningFrame.cpuMsPerFrame,
      idleFrame.cpuMsPerFrame, ratio(runningFrame.cpuMsPerFrame, idleFrame.cpuMsPerFrame));
  std::fflush(stdout);
  view.close();
  nopay::Nopay::resetForTesting();
  tolvan::app::MyVPN::resetForTesting();
  return 0;
}
