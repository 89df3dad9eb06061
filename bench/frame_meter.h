#pragma once

// Frames a window swaps and the process's CPU over a stretch of wall time,
// for the benchmarks of pages under software rendering.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QQuickWindow>
#include <QTimer>
#include <ctime>

namespace tolvan::bench {

inline double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct FrameFigures {
  double fps = 0;
  double cpuMsPerFrame = 0;
  double cpuMsPerSecond = 0;
};

// `askEveryFrame`: each swapped frame asks for the next one, so the figures
// compare the work per frame; otherwise only what the window asks for is drawn.
inline FrameFigures countFrames(QQuickWindow& window, double seconds, bool askEveryFrame = false) {
  int frames = 0;
  const auto counter = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
    ++frames;
    if (askEveryFrame) window.update();
  });
  if (askEveryFrame) window.update();
  QElapsedTimer wall;
  const double cpu0 = processCpuSeconds();
  wall.start();
  // An event loop ended by one timer: QTest::qWait would wake the process
  // every 10 ms and count its own polling as the page's.
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
  const double elapsed = double(wall.nsecsElapsed()) / 1e9;
  const double cpu = processCpuSeconds() - cpu0;
  QObject::disconnect(counter);
  return {frames / elapsed, frames > 0 ? cpu * 1000 / frames : 0, cpu * 1000 / elapsed};
}

}  // namespace tolvan::bench
