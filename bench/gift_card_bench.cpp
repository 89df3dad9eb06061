// Frame rate and CPU time per frame of the animated gift card (the floating
// mascot over its decor) under software rendering, against the same card
// with `animate` off, measured in the same run. Both windows are asked for a
// new frame after every frame, so the figures compare the work per frame:
// the decor is painted once per design, not per frame.
//
//   gift_card_bench [seconds per card, default 2]

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>

#include "app/pages/pages_module.h"
#include "app/utils/qml_urls.h"
#include "bench/frame_meter.h"

namespace {

using Figures = tolvan::bench::FrameFigures;

Figures measure(const QString& design, bool animate, double seconds) {
  QQuickView view;
  tolvan::app::installPages(*view.engine());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(380, 640);
  view.setInitialProperties({{"design", design}, {"animate", animate}, {"termMonths", 3},
                             {"recipientName", "Anna"}, {"message", "Happy birthday!"},
                             {"senderName", "Ben"}, {"lang", "en"}});
  view.setSource(QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR "features/gift/GiftCardView.qml")));
  if (view.status() != QQuickView::Ready) {
    std::fprintf(stderr, "gift_card_bench: the card did not load\n");
    std::exit(1);
  }
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) std::exit(1);
  QTest::qWait(300);  // the card's texts load
  return tolvan::bench::countFrames(view, seconds, true);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  tolvan::app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
  for (const char* design : {"jelly", "party", "winter", "heart"}) {
    const Figures still = measure(QString::fromLatin1(design), false, seconds);
    const Figures animated = measure(QString::fromLatin1(design), true, seconds);
    std::printf(
        "gift_card %-6s: animated %6.1f fps, %5.2f ms CPU/frame; still %6.1f fps, %5.2f ms "
        "CPU/frame; fps ratio %.2f, CPU ratio %.2f\n",
        design, animated.fps, animated.cpuMsPerFrame, still.fps, still.cpuMsPerFrame,
        still.fps > 0 ? animated.fps / still.fps : 0,
        still.cpuMsPerFrame > 0 ? animated.cpuMsPerFrame / still.cpuMsPerFrame : 0);
    std::fflush(stdout);
  }
  return 0;
}
