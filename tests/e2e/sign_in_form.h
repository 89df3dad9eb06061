#pragma once

// The guest's way to the sign-in form, read off screenshots of the real
// window (no probe inside it): the guest home page's "login" button and the
// form's pills (the fields and the button, one under the other), each read
// once the page holds still.

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tolvan::test::sign_in {

// What `read` finds in `shoot`'s screenshots once two taken 400 ms apart
// agree and `found` holds: a page or sheet still sliding in gives other
// places. The last reading when that never comes within a minute.
template <typename Shoot, typename Read, typename Found>
auto settledReading(Shoot shoot, Read read, Found found) {
  auto last = read(shoot());
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 60'000) {
    QThread::msleep(400);
    auto now = read(shoot());
    if (now == last && found(now)) return now;
    last = std::move(now);
  }
  return last;
}

// The centre of the first run of rows whose column `x` has `colour`, from
// `fromY` down: the buttons and fields of these pages are solid.
inline int rowOf(const QImage& image, QColor colour, int fromY, int x) {
  for (int y = fromY; y < image.height(); ++y) {
    const QColor c = image.pixelColor(x, y);
    if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
            std::abs(c.blue() - colour.blue()) >
        24)
      continue;
    int end = y;
    while (end + 1 < image.height() && image.pixelColor(x, end + 1) == c) ++end;
    if (end - y >= 20) return (y + end) / 2;
  }
  return -1;
}

// The centres of the runs of at least `least` rows, from `fromY` down, in
// column `x` that differ from the page's background: the pills of a form.
inline std::vector<int> pills(const QImage& image, int x, int fromY, int least = 40) {
  const QColor background = image.pixelColor(x, fromY);
  std::vector<int> centres;
  int start = -1;
  for (int y = fromY; y <= image.height(); ++y) {
    const bool differs = y < image.height() && image.pixelColor(x, y) != background;
    if (differs && start < 0) start = y;
    if (!differs && start >= 0) {
      if (y - start >= least) centres.push_back((start + y) / 2);
      start = -1;
    }
  }
  return centres;
}

// The guest's "login" button (dark blue with a blue border, left of
// "sign_up") in a shot of the guest's home page; -1 when none shows.
inline int loginRow(const QImage& shot) {
  return rowOf(shot, QColor("#13233f"), 300, 100);
}

// The row of the guest's "login" button once it holds still.
template <typename Shoot>
int guestLoginRow(Shoot shoot) {
  return settledReading(shoot, loginRow, [](int y) { return y > 0; });
}

// The pills of the form in column `x`, once at least `least` show still.
template <typename Shoot>
std::vector<int> settledPills(Shoot shoot, int x, size_t least) {
  return settledReading(
      shoot, [x](const QImage& shot) { return pills(shot, x, 110); },
      [least](const std::vector<int>& rows) { return rows.size() >= least; });
}

}  // namespace tolvan::test::sign_in
