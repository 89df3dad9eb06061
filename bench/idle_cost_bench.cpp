// What the home page costs a computer that keeps the program open all day:
// the process's CPU, in per cent of one core, and its threads' wake-ups a
// second, over a stretch of wall time with the page shown, minimised and
// hidden, in each status design and state (idle, connected, a running free
// test telling its countdown once a second), against a plain Qt Quick window
// of the same size showing a static text, measured the same way in the same
// run. Both run under an X server of the benchmark's own (Xvfb, with openbox
// to minimise) with Qt Quick's default renderer, as a desktop runs the
// program; the page's services point at a deployment of the benchmark's own.
//
//   idle_cost_bench [seconds per case, default 10] [design,design,... default all] [all]
//
// By default every design is measured idle, and the connected page and the
// running free test in the design the program shows first: the goals are
// the idle page's in every design, and the other states cost the same in
// each design once their art has rested. "all" measures every state in
// every design (about an hour at 30 s). 10 s per case rather than 30: once
// the art has rested the figures hold steady (the idle and connected cases
// of a 30 s run agreed with a 10 s run's within 0.02 % of a core, the
// running test's within 0.15 %), and over 10 s the 0.2 % goal is 20 ms of
// CPU, three software-rendered frames.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/pages/pages_module.h"
#include "app/services/app_lifecycle.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/utils/window_surface.h"
#include "app/widgets/home/ring_art_item.h"
#include "app/widgets/home/status_design.h"
#include "tests/e2e/x_server.h"

namespace {

namespace nopay = tolvan::nopay;
using tolvan::app::ConnectLabelVariant;
using tolvan::app::ConnectState;
using tolvan::app::HomePageState;
using tolvan::app::VpnStatusDesign;
using tolvan::app::VpnStatusDesignFlag;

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

// A tunnel driver that tells the state the benchmark sets, so that the
// page's own status reads keep a connected page connected.
class HeldDriver : public tolvan::vpn::VPNProtocol {
 public:
  bool up = false;
  tolvan::vpn::VPNProtocolType type() const override {
    return tolvan::vpn::VPNProtocolType::tolvanOrvix;
  }
  tolvan::async::Task<tolvan::vpn::ConnectResult> connect(std::string,
                                                          std::vector<std::string>) override {
    co_return tolvan::vpn::ConnectResult::success;
  }
  tolvan::async::Task<bool> disconnect() override { co_return true; }
  tolvan::async::Task<tolvan::vpn::ConnectionStatus> status() override {
    co_return up ? tolvan::vpn::ConnectionStatus::connected
                 : tolvan::vpn::ConnectionStatus::disconnected;
  }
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

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Context switches of all the process's threads, those that ended included
// (a thread's own count in /proc goes with it): each is a thread that slept
// and was woken (or was made to give way), so their rate bounds the wake-ups.
long long contextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Runs the event loop for `ms` with no wake-up of the benchmark's own but
// the one that ends it.
void idle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Cost {
  double corePercent = 0;
  double wakeupsPerSecond = 0;
  double framesPerSecond = 0;
};

Cost measure(QQuickWindow& window, double seconds) {
  int frames = 0;
  const auto counter = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++frames; });
  const double cpu0 = processCpuSeconds();
  const long long switches0 = contextSwitches();
  QElapsedTimer wall;
  wall.start();
  idle(int(seconds * 1000));
  const double elapsed = double(wall.nsecsElapsed()) / 1e9;
  const Cost cost{(processCpuSeconds() - cpu0) * 100 / elapsed,
                  double(contextSwitches() - switches0) / elapsed, frames / elapsed};
  QObject::disconnect(counter);
  return cost;
}

enum class Shown { shown, minimised, hidden };
const char* shownName(Shown s) {
  switch (s) {
    case Shown::shown:
      return "shown";
    case Shown::minimised:
      return "minimised";
    case Shown::hidden:
      break;
  }
  return "hidden";
}

// Puts `window` in `how` and waits until the window system says it is.
bool put(QQuickWindow& window, Shown how) {
  switch (how) {
    case Shown::shown:
      window.showNormal();
      window.raise();
      return QTest::qWaitForWindowExposed(&window, 30000);
    case Shown::minimised:
      window.showNormal();
      if (!QTest::qWaitForWindowExposed(&window, 30000)) return false;
      window.showMinimized();
      return QTest::qWaitFor([&] { return window.visibility() == QWindow::Minimized; }, 30000);
    case Shown::hidden:
      window.hide();
      return QTest::qWaitFor([&] { return !window.isVisible(); }, 30000);
  }
  return false;
}

// The goal for each way of being on screen, in per cent of a core.
double goal(Shown how) { return how == Shown::shown ? 1.0 : 0.2; }

void print(const std::string& what, Shown how, const Cost& ours, const Cost& plain) {
  std::printf(
      "idle_cost %-26s %-9s: %6.2f %% of a core, %6.1f wake-ups/s, %5.1f fps; plain window "
      "%6.2f %%, %6.1f wake-ups/s, %5.1f fps; ratio %.2f (goal <= %.1f %%: %s)\n",
      what.c_str(), shownName(how), ours.corePercent, ours.wakeupsPerSecond,
      ours.framesPerSecond, plain.corePercent, plain.wakeupsPerSecond, plain.framesPerSecond,
      plain.corePercent > 0 ? ours.corePercent / plain.corePercent : 0, goal(how),
      ours.corePercent <= goal(how) ? "met" : "MISSED");
  std::fflush(stdout);
}

// What runs on `root` that can ask for frames or wake the program: running
// animations and timers, and status art that has not come to rest, by the
// object's name or class and the QML file that made it, for a case that missed.
std::string whatRuns(QObject* root) {
  std::string out;
  for (QObject* object : root->findChildren<QObject*>()) {
    const bool animation = object->inherits("QQuickAbstractAnimation");
    const bool timer = object->inherits("QQmlTimer");
    const bool art = object->inherits("tolvan::app::RingArtItem");
    if (!(animation || timer || art) || !object->property("running").toBool()) continue;
    if (animation && object->property("paused").toBool()) continue;
    QString where = object->objectName();
    if (where.isEmpty()) where = QString::fromLatin1(object->metaObject()->className());
    QObject* owner = object;
    while (owner && !qmlContext(owner)) owner = owner->parent();
    if (owner) {
      const QQmlContext* context = qmlContext(owner);
      where += QStringLiteral(" in ") + context->baseUrl().fileName();
    }
    out += "  " + where.toStdString() + "\n";
  }
  return out;
}

// The X server's window manager, for minimising; none when openbox is missing.
std::unique_ptr<QProcess> startWindowManager(const tolvan::test::XServer& x) {
  auto wm = std::make_unique<QProcess>();
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", x.display());
  wm->setProcessEnvironment(env);
  wm->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  wm->setProcessChannelMode(QProcess::MergedChannels);
  // Its first connection to a new server can fail on a loaded machine: started until it holds.
  const bool up = QTest::qWaitFor(
      [&] {
        if (wm->state() == QProcess::NotRunning) {
          wm->start("openbox", {});
          if (!wm->waitForStarted(10000)) return false;
        }
        return x.run("wmctrl", {"-m"});
      },
      30000);
  if (!up) return nullptr;
  return wm;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const bool everyState = argc > 3 && std::string(argv[3]) == "all";
  std::vector<VpnStatusDesign> designs;
  if (argc > 2) {
    for (const QString& word : QString(argv[2]).split(',', Qt::SkipEmptyParts)) {
      const auto design = tolvan::app::designFromName(word);
      if (!design) {
        std::fprintf(stderr, "idle_cost_bench: no status design \"%s\"\n", qPrintable(word));
        return 2;
      }
      designs.push_back(*design);
    }
  } else {
    for (int d = 0; d <= int(VpnStatusDesign::current); ++d)
      designs.push_back(VpnStatusDesign(d));
  }

  tolvan::test::XServer x(QSize(1280, 1024));
  if (x.display().isEmpty()) {
    std::fprintf(stderr, "idle_cost_bench: Xvfb did not start\n");
    return 1;
  }
  qputenv("DISPLAY", x.display().toUtf8());
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  const std::unique_ptr<QProcess> wm = startWindowManager(x);
  if (!wm) std::fprintf(stderr, "idle_cost_bench: no window manager; nothing is minimised\n");
  std::vector<Shown> ways{Shown::shown, Shown::hidden};
  if (wm) ways.insert(ways.begin() + 1, Shown::minimised);

  tolvan::app::Translations::instance().useLocale(QStringLiteral("en"));
  tolvan::app::MyVPN::driverFactory = [](tolvan::vpn::VPNProtocolType) {
    return tolvan::app::DriverPtr();
  };
  const auto driver = std::make_shared<HeldDriver>();
  tolvan::app::MyVPN::activeDriver = driver;
  tolvan::app::NopayHomeHooks::afterFirstFrame = [](std::function<void()>) {};
  ShownEngine engine;
  nopay::Nopay::setEngine(&engine);

  // The baseline: a plain window of the same size with a static text.
  std::vector<Cost> plain;
  {
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(400, 720);
    QQmlComponent text(view.engine());
    text.setData(
        "import QtQuick\nRectangle { color: \"#0b1730\"\n Text { anchors.centerIn: parent; "
        "color: \"white\"; font.pixelSize: 22; text: \"VPN OFF\" } }",
        QUrl());
    auto* item = qobject_cast<QQuickItem*>(text.create());
    if (item == nullptr) return 1;
    item->setParentItem(view.contentItem());
    item->setSize(QSizeF(400, 720));
    for (Shown how : ways) {
      if (!put(view, how)) return 1;
      idle(1000);
      plain.push_back(measure(view, seconds));
    }
    view.close();
    delete item;
  }
  const auto plainFor = [&](Shown how) {
    for (size_t i = 0; i < ways.size(); ++i)
      if (ways[i] == how) return plain[i];
    return Cost{};
  };

  QQuickView view;
  // The surface the program's window gets.
  tolvan::app::useFlatSurface(view);
  tolvan::app::installPages(*view.engine());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(400, 720);
  view.setSource(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")));
  if (view.status() != QQuickView::Ready) {
    std::fprintf(stderr, "idle_cost_bench: the home page did not load\n");
    return 1;
  }
  // The app follows its window as the program's does: minimised or hidden is "hidden".
  auto& lifecycle = tolvan::services::AppLifecycle::instance();
  lifecycle.followApplication();
  lifecycle.followWindow(&view);
  if (!put(view, Shown::shown)) return 1;
  auto* page = view.rootObject()->property("homeState").value<HomePageState*>();
  if (page == nullptr) return 1;
  const auto pieces = view.rootObject()->findChildren<tolvan::app::RingArtItem*>();
  const auto artSettled = [&] {
    for (const auto* piece : pieces)
      if (piece->running()) return false;
    return true;
  };

  struct State {
    const char* name;
    ConnectState button;
    bool trial;
  };
  const std::vector<State> states{{"idle", ConnectState::disconnect, false},
                                  {"connected", ConnectState::connect, false},
                                  {"running trial", ConnectState::disconnect, true}};
  std::int64_t left = 3600;
  QTimer notices;
  QObject::connect(&notices, &QTimer::timeout, [&] { engine.show(runningView(--left)); });
  int missed = 0;
  const VpnStatusDesign shownFirst = tolvan::app::parseStatusDesign("");
  for (const VpnStatusDesign design : designs) {
    VpnStatusDesignFlag::instance().setForTest(design, ConnectLabelVariant::b);
    for (const State& state : states) {
      const bool idleOnly = !everyState && designs.size() > 1 && design != shownFirst;
      if (idleOnly && (state.button != ConnectState::disconnect || state.trial)) continue;
      if (!put(view, Shown::shown)) return 1;
      driver->up = state.button == ConnectState::connect;
      engine.show(state.trial ? runningView(left) : nopay::NopayHomeView::hidden());
      if (state.trial)
        notices.start(1000);
      else
        notices.stop();
      page->connectState_ = state.button;
      Q_EMIT page->changed();
      // A steady state's art plays out its two loops before it rests.
      (void)QTest::qWaitFor(artSettled, 30000);
      idle(1000);
      const std::string what = tolvan::app::designName(design).toStdString() + " " + state.name;
      for (Shown how : ways) {
        if (!put(view, how)) return 1;
        idle(1000);
        const Cost ours = measure(view, seconds);
        print(what, how, ours, plainFor(how));
        if (ours.corePercent > goal(how)) {
          ++missed;
          std::fprintf(stderr, "what runs:\n%s", whatRuns(view.rootObject()).c_str());
        }
      }
    }
  }
  notices.stop();
  view.close();
  nopay::Nopay::resetForTesting();
  tolvan::app::MyVPN::resetForTesting();
  if (missed > 0) std::printf("idle_cost: %d case(s) above the goal\n", missed);
  return 0;
}
