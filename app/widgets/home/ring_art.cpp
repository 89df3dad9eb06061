/*
 * Paints the connect ring's art with QPainter: a globe, a liquid, a jellyfish, halos and a text
 * arc with a dot. Each painter is a function of the size, the phase and an animation time, and
 * keeps no state, so the same arguments give the same frame. Sizes are mostly fractions of the
 * radius or base, which lets the art scale. The soft helpers imitate blur with gradients and
 * layered strokes, while the Globe struct and the land table supply the geometry for paintGlobe.
 * Clips and transforms sit between save and restore, but pen, brush and render hints may stay
 * changed on the caller's painter.
 */
#include "app/widgets/home/ring_art.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace tolvan::app::art {

namespace {

constexpr double kPi = 3.14159265358979323846;

// `rgb` at `percent` per cent opacity.
QColor tone(QRgb rgb, double percent) {
  QColor c = QColor::fromRgb(rgb);
  // The clamp lets callers pass computed percentages that stray slightly outside 0 to 100.
  c.setAlphaF(float(std::clamp(percent / 100.0, 0.0, 1.0)));
  return c;
}

double rad(double degrees) {
  return degrees * kPi / 180.0;
}
double wrap1(double x) {
  return x - std::floor(x);
}

// A disc seen through a blur of `sigma`: full colour inside, half at the
// edge, gone 2 sigma outside.
void softDisc(QPainter& p, QPointF centre, double radius, const QColor& color, double sigma) {
  // With radius 10 and sigma 3 the gradient reaches 16: full colour up to 4, half at 10, nothing
  // at 16.
  const double outer = radius + 2 * sigma;
  if (outer <= 0) return;
  QRadialGradient g(centre, outer);
  // The clear end keeps the same red, green and blue, so only the opacity changes along the fade.
  QColor clear = color;
  clear.setAlpha(0);
  QColor half = color;
  half.setAlphaF(color.alphaF() / 2);
  g.setColorAt(0, color);
  // When the blur is wider than the disc, radius - 2 * sigma turns negative; the bound keeps the
  // stop within the 0 to 1 that QGradient accepts.
  g.setColorAt(std::max(0.0, radius - 2 * sigma) / outer, color);
  g.setColorAt(radius / outer, half);
  g.setColorAt(1, clear);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(centre, outer, outer);
}

// A stroke seen through a blur of `sigma`: a core and two wider, fainter passes.
void softStroke(QPainter& p, const QPainterPath& path, double width, const QColor& color,
                double sigma) {
  // Each pair is a spread in sigmas and a share of the opacity. The widest pass comes first and
  // the narrow core last, and where all three overlap an opaque colour adds up to about 73 per
  // cent: 1 - 0.78 * 0.7 * 0.5.
  static constexpr std::array<std::pair<double, double>, 3> passes{
      {{3.0, 0.22}, {1.6, 0.3}, {0.4, 0.5}}};
  p.setBrush(Qt::NoBrush);
  for (const auto& [spread, share] : passes) {
    QColor c = color;
    c.setAlphaF(color.alphaF() * float(share));
    QPen pen(c, width + spread * sigma, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawPath(path);
  }
}

// A filled shape seen through a blur: the shape, fainter, with a soft rim.
void softFill(QPainter& p, const QPainterPath& path, const QColor& color, double sigma) {
  QColor inner = color;
  inner.setAlphaF(color.alphaF() * 0.55f);
  p.setPen(Qt::NoPen);
  p.setBrush(inner);
  p.drawPath(path);
  softStroke(p, path, sigma, color, sigma);
}

void strokeCircle(QPainter& p, QPointF centre, double radius, double width, const QColor& color) {
  // drawEllipse fills with the current brush, so one left by an earlier step would fill the
  // circle.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(color, width));
  p.drawEllipse(centre, radius, radius);
}

void fillCircle(QPainter& p, QPointF centre, double radius, const QBrush& brush) {
  p.setPen(Qt::NoPen);
  p.setBrush(brush);
  p.drawEllipse(centre, radius, radius);
}

// f = 0 gives a and f = 1 gives b, each channel rounded on its own; the result is opaque, so
// callers set the alpha afterwards.
QColor mix(QRgb a, QRgb b, double f) {
  const QColor x = QColor::fromRgb(a), y = QColor::fromRgb(b);
  const auto ch = [f](int u, int v) { return int(std::lround(u + (v - u) * f)); };
  return QColor(ch(x.red(), y.red()), ch(x.green(), y.green()), ch(x.blue(), y.blue()));
}

struct Vec3 {
  double x, y, z;
};

// An orthographic view of a sphere centred on lat0, lon0, in degrees; R is its screen radius and c
// its screen centre.
struct Globe {
  double lat0, lon0, R;
  QPointF c;
  // Gives a unit vector with x to the right, y up and z toward the viewer. The view centre itself
  // becomes (0, 0, 1), and a negative z lies on the far side.
  Vec3 project(double lat, double lon) const {
    const double p = rad(lat), l = rad(lon - lon0), p0 = rad(lat0);
    return {std::cos(p) * std::sin(l),
            std::cos(p0) * std::sin(p) - std::sin(p0) * std::cos(p) * std::cos(l),
            std::sin(p0) * std::sin(p) + std::cos(p0) * std::cos(p) * std::cos(l)};
  }
  QPointF screen(const Vec3& v, double lift = 1) const {
    // y is negated because screen y grows downward. A lift above 1 pushes the point outward from
    // the centre, as if it floated over the surface.
    return c + QPointF(v.x * R * lift, -v.y * R * lift);
  }
};

struct Country {
  const char* code;
  double lat, lon;
};
constexpr std::array<Country, 41> kCountries{{
    {"nl", 52.2, 5.3},  {"de", 51, 10.4},   {"fr", 46.6, 2.4},  {"gb", 54, -2.5},
    {"us", 39, -98},    {"fi", 64, 26},     {"se", 62, 15},     {"pl", 52, 19.5},
    {"ru", 56, 38},     {"tr", 39, 35},     {"ae", 24, 54},     {"sg", 1.35, 103.8},
    {"jp", 36, 138},    {"ca", 56, -106},   {"ch", 46.8, 8.2},  {"es", 40, -3.7},
    {"it", 42.5, 12.5}, {"kz", 48, 68},     {"in", 21, 78},     {"hk", 22.3, 114.2},
    {"au", -25, 134},   {"br", -10, -52},   {"lv", 56.9, 24.6}, {"lt", 55.2, 23.9},
    {"ee", 58.6, 25},   {"at", 47.5, 14.5}, {"cz", 49.8, 15.5}, {"ro", 45.9, 25},
    {"ua", 49, 31},     {"am", 40.1, 45},   {"ge", 42.3, 43.4}, {"kr", 36.5, 127.8},
    {"cy", 35, 33},     {"il", 31, 35},     {"is", 65, -18},    {"no", 62, 9},
    {"dk", 56, 10},     {"be", 50.6, 4.6},  {"ie", 53.2, -8},   {"pt", 39.6, -8},
    {"mx", 23, -102},
}};

// Both ends are inclusive, in degrees of longitude.
struct Range {
  double from, to;
};
// Land longitudes per 10° latitude band, from band 80 down to band −60.
const std::vector<std::vector<Range>>& landBands() {
  static const std::vector<std::vector<Range>> bands{
      {{-70, -20}},                                               // 80
      {{-125, -60}, {-58, -18}, {10, 30}, {55, 180}},             // 70
      {{-168, -55}, {-24, -13}, {5, 180}},                        // 60
      {{-165, -55}, {-10, 2}, {2, 160}},                          // 50
      {{-125, -65}, {-10, 40}, {40, 142}},                        // 40
      {{-120, -75}, {-10, 35}, {35, 125}, {130, 142}},            // 30
      {{-115, -80}, {-85, -75}, {-17, 35}, {35, 60}, {70, 122}},  // 20
      {{-95, -60}, {-17, 50}, {70, 110}, {120, 127}},             // 10
      {{-80, -50}, {-10, 42}, {95, 140}},                         // 0
      {{-80, -35}, {10, 42}, {95, 150}},                          // -10
      {{-75, -40}, {12, 50}, {115, 153}},                         // -20
      {{-72, -40}, {15, 35}, {115, 153}},                         // -30
      {{-72, -55}, {17, 30}, {115, 150}, {170, 178}},             // -40
      {{-75, -65}, {166, 175}},                                   // -50
      {{-73, -62}},                                               // -60
  };
  return bands;
}

// The wave height at x.
double waveY(double x, double side, double surface, double phase, double amp, double offset) {
  // Two sines of different wavelength are added so the water does not look regular; the second
  // drifts the opposite way as phase grows. y grows downward, so a negative offset raises the
  // wave.
  return surface + offset + amp * std::sin(2 * kPi * (1.35 * x / side + phase)) +
         0.35 * amp * std::sin(2 * kPi * (2.9 * x / side - 1.3 * phase));
}

QPainterPath waveLine(double side, double surface, double phase, double amp, double offset) {
  QPainterPath line;
  for (double x = 0;; x += 3) {
    // The last sample is held to the right edge, so the line ends there even when side is no
    // multiple of 3: a side of 10 gives x = 0, 3, 6, 9, 10.
    const double px = std::min(x, side);
    const QPointF pt(px, waveY(px, side, surface, phase, amp, offset));
    if (x == 0)
      line.moveTo(pt);
    else
      line.lineTo(pt);
    if (px >= side) break;
  }
  return line;
}

QPainterPath waveRegion(double side, double surface, double phase, double amp, double offset) {
  QPainterPath region;
  region.moveTo(0, side);
  const QPainterPath line = waveLine(side, surface, phase, amp, offset);
  // waveLine holds only straight segments, so each path element is a point that can be reused
  // directly; curve elements would bring in control points.
  for (int i = 0; i < line.elementCount(); ++i) region.lineTo(line.elementAt(i));
  region.lineTo(side, side);
  region.closeSubpath();
  return region;
}

// An arc of the ellipse in `box` from `start` sweeping `sweep` radians, both
// clockwise on screen from the positive x axis.
QPainterPath clockwiseArc(const QRectF& box, double start, double sweep) {
  QPainterPath path;
  // Qt measures arc angles in degrees counterclockwise, hence the negation. A start of 0 with a
  // sweep of kPi / 2 runs from the right edge to the bottom.
  path.arcMoveTo(box, -start * 180 / kPi);
  path.arcTo(box, -start * 180 / kPi, -sweep * 180 / kPi);
  return path;
}

}  // namespace

// Eases in and out with a flat slope at both ends: 0 stays 0, 0.25 becomes about 0.16, 0.5 stays
// 0.5. The input is not clamped, so callers keep it within 0 to 1.
double smooth(double x) {
  return x * x * (3 - 2 * x);
}

// The point carries latitude in x and longitude in y, not screen coordinates. Case and outer
// spaces are ignored, and an unknown or empty code gives the same position as "nl".
QPointF globeDestination(const QString& flagCode) {
  const QString code = flagCode.trimmed().toLower();
  for (const auto& country : kCountries)
    if (code == QLatin1String(country.code)) return {country.lat, country.lon};
  return {52.2, 5.3};
}

bool isLand(double latitude, double longitude) {
  if (latitude < -65) return true;
  // floor, not truncation, picks the band, so -5 belongs to band -10. Latitude 52 gives band 50
  // and index 3.
  const int band = int(10 * std::floor(latitude / 10));
  const int index = (80 - band) / 10;
  // Latitude 90 gives band 90, and latitudes from -65 up to just below -60 give band -70; neither
  // has a row in the table, so both count as water.
  if (band > 80 || index < 0 || index >= int(landBands().size())) return false;
  for (const Range& r : landBands()[std::size_t(index)])
    if (longitude >= r.from && longitude <= r.to) return true;
  return false;
}

double greatCircleAngle(double lat1, double lon1, double lat2, double lon2) {
  const double v = std::sin(rad(lat1)) * std::sin(rad(lat2)) +
                   std::cos(rad(lat1)) * std::cos(rad(lat2)) * std::cos(rad(lon2 - lon1));
  // Rounding can push the cosine just past 1 for equal points, and acos would then return NaN.
  return std::acos(std::clamp(v, -1.0, 1.0)) * 180 / kPi;
}

// Works out the camera and progress for one frame. Off holds the start values and on the finished
// ones; only the busy phases move with t.
GlobeFrame globeFrame(ConnectLabelPhase phase, double t, const QString& flagCode) {
  GlobeFrame f;
  const bool on = phase == ConnectLabelPhase::on;
  const bool busy = isBusy(phase);
  f.reveal = on ? 1 : busy ? smooth(t) : 0;
  // The spin ends at t of about 0.87, while the arrival glow begins at 0.8, so the destination
  // lights up as the globe settles.
  f.spin = on ? 1 : busy ? smooth(std::min(1.15 * t, 1.0)) : 0;
  f.arrival = on ? 1 : busy ? std::clamp((t - 0.8) / 0.2, 0.0, 1.0) : 0;
  const double lonD = globeDestination(flagCode).y();
  // Turns from longitude 70 the short way round. For -98 the sum is 372, the remainder 12 and the
  // turn -168, which ends at -98. Adding 540 keeps the fmod operand positive for the table's
  // longitudes.
  f.viewLongitude = 70 + f.spin * (std::fmod(lonD - 70 + 540, 360.0) - 180);
  f.viewTilt = (on || busy) ? 37 : 34;
  return f;
}

// Paints back to front: halo, sphere, grid, land, route, markers, then the rim. Later layers cover
// earlier ones, so their order shapes the picture.
void paintGlobe(QPainter& p, double side, ConnectLabelPhase phase, double t,
                const QString& flagCode) {
  if (side <= 0) return;
  const bool on = phase == ConnectLabelPhase::on;
  const bool busy = isBusy(phase);
  const double r = side / 2;
  const QPointF c(r, r);
  const GlobeFrame f = globeFrame(phase, t, flagCode);
  const QPointF dest = globeDestination(flagCode);
  const Globe g{f.viewTilt, f.viewLongitude, 0.9 * r, c};
  const double R = g.R;
  p.setRenderHint(QPainter::Antialiasing);

  if (on) {
    QRadialGradient halo(c, r);
    halo.setColorAt(0, tone(0xFF5BE3A8, 0));
    halo.setColorAt(0.78, tone(0xFF5BE3A8, 0));
    halo.setColorAt(0.9, tone(0xFF5BE3A8, 10 + 10 * (0.5 - 0.5 * std::cos(2 * kPi * t))));
    halo.setColorAt(1, tone(0xFF5BE3A8, 0));
    fillCircle(p, c, 0.99 * r, halo);
    QPainterPath ring;
    ring.addEllipse(c, 1.1 * R, 1.1 * R);
    softStroke(p, ring, 0.03 * r, tone(0xFF5BE3A8, 55), 0.05 * r);
    strokeCircle(p, c, 1.1 * R, std::max(0.014 * r, 1.2), tone(0xFF5BE3A8, 80));
  }

  QRadialGradient sphere(c + QPointF(-0.3 * R, -0.35 * R), 1.5 * R);
  sphere.setColorAt(0, QColor::fromRgb(on ? 0xFF1E3A78 : 0xFF1A2D55));
  sphere.setColorAt(1, QColor::fromRgb(0xFF0A1428));
  fillCircle(p, c, R, sphere);

  // From here to the matching restore everything is cut to the globe's disc, including the parts
  // of the lifted route that would rise beyond its edge.
  p.save();
  QPainterPath disc;
  disc.addEllipse(c, R, R);
  p.setClipPath(disc);

  // Grid: polylines through the samples that face the viewer.
  QPainterPath grid;
  const auto addLine = [&](auto&& sample, double from, double to, double step) {
    // pen tells whether the previous sample was visible. A hidden sample clears it, so the line
    // starts anew when it comes back into view instead of crossing the globe.
    bool pen = false;
    // The small tolerance keeps the final sample when repeated additions leave a slightly above
    // to.
    for (double a = from; a <= to + 1e-9; a += step) {
      const Vec3 v = sample(a);
      if (v.z <= 0) {
        pen = false;
        continue;
      }
      if (pen)
        grid.lineTo(g.screen(v));
      else
        grid.moveTo(g.screen(v));
      pen = true;
    }
  };
  for (double lat = -60; lat <= 60; lat += 30)
    addLine([&](double lon) { return g.project(lat, lon); }, -180, 180, 6);
  // The meridians stop at 150 because 180 would draw the one at -180 again.
  for (double lon = -180; lon <= 150; lon += 30)
    addLine([&](double lat) { return g.project(lat, lon); }, -84, 84, 6);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(tone(0xFF8FB4FF, 13), std::max(0.008 * r, 0.8)));
  p.drawPath(grid);

  // Land dots; the plain ones of one opacity band share a path.
  const QRgb base = on ? 0xFF8FB4FF : busy ? 0xFF7C9AF2 : 0xFF52689A;
  const double k = on ? 55 : busy ? 50 : 38;
  p.setPen(Qt::NoPen);
  for (int row = 0; row <= 40; ++row) {
    const double lat = -84 + 4.2 * row;
    // Dots are spread wider in longitude toward the poles to keep their spacing on the surface
    // even: 4.2 degrees at the equator, 8.4 at latitude 60. The floor of 0.2 caps the step at 21
    // degrees.
    const double step = 4.2 / std::max(std::cos(rad(lat)), 0.2);
    for (double lon = -180; lon < 180; lon += step) {
      if (!isLand(lat, lon)) continue;
      const Vec3 v = g.project(lat, lon);
      // Dots right at the rim are skipped along with the hidden ones.
      if (v.z <= 0.02) continue;
      const double rho = (0.6 * v.z + 0.55) * 0.021 * r;
      const double d = greatCircleAngle(dest.x(), dest.y(), lat, lon);
      // Land within 9 degrees of the destination turns green, strongest at the centre: at 4.5
      // degrees and full arrival h is 0.5. With arrival 0 the map stays plain.
      const double h = d < 9 ? f.arrival * (1 - d / 9) : 0;
      const QPointF at = g.screen(v);
      if (h > 0) {
        softDisc(p, at, (1.2 * h + 1.4) * rho, tone(0xFF5BE3A8, 35 * h), 2.2 * rho);
        QColor dot = mix(base, 0xFF5BE3A8, h);
        dot.setAlphaF(0.95f);
        fillCircle(p, at, (0.5 * h + 1) * rho, dot);
      } else {
        fillCircle(p, at, rho, tone(base, k * (0.65 * v.z + 0.35)));
      }
    }
  }

  // Route from the fixed origin along the great circle, lifted off the surface.
  const Vec3 O = g.project(42, 70);
  const Vec3 D = g.project(dest.x(), dest.y());
  // The angle between origin and destination, in radians, from the dot product of two unit
  // vectors; the projection does not change it.
  const double omega = std::acos(std::clamp(O.x * D.x + O.y * D.y + O.z * D.z, -1.0, 1.0));
  // Nearly equal end points are skipped, since the interpolation below divides by sin(omega).
  if (f.reveal > 0 && omega > 0.001) {
    // The whole route has 48 steps, and reveal limits how many are drawn: 0.5 stops at step 24,
    // halfway along.
    const double limit = 48 * f.reveal;
    std::optional<QPointF> previous;
    QPointF last;
    bool lastVisible = false;
    for (int i = 0; i <= limit; ++i) {
      const double frac = i / 48.0;
      Vec3 P = O;
      if (omega >= 0.0001) {
        // Spherical interpolation: the weights a and b keep P on the unit sphere, so the route
        // follows the great circle at an even pace.
        const double a = std::sin((1 - frac) * omega) / std::sin(omega);
        const double b = std::sin(frac * omega) / std::sin(omega);
        P = {a * O.x + b * D.x, a * O.y + b * D.y, a * O.z + b * D.z};
      }
      // The lift is 1 at both ends and highest in the middle, and grows with distance: an omega of
      // 1 peaks at 1.42.
      const double L = 1 + 0.3 * (omega + 0.4) * std::sin(kPi * frac);
      lastVisible = P.z * L >= -0.05;
      if (!lastVisible) {
        // Forgetting the previous point leaves a gap where the route passes behind the globe.
        previous.reset();
        continue;
      }
      const QPointF at = g.screen(P, L);
      last = at;
      if (previous) {
        // While the route grows, its tail is faint and thin and its head bright; once complete, it
        // has one even strength.
        const double K = f.reveal >= 1 ? 0.6 : i / limit;
        const double width = (on ? 0.028 : 0.04) * r * (0.6 * K + 0.4);
        const QColor color = on ? tone(0xFF5BE3A8, 55 * K) : tone(0xFF6FE3F0, 95 * K);
        QPainterPath seg;
        seg.moveTo(*previous);
        seg.lineTo(at);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(seg);
        if (!on && i > limit - 5) softStroke(p, seg, 0.09 * r, tone(0xFF6FE3F0, 40), 0.05 * r);
      }
      previous = at;
    }
    // The glowing head appears only while the route is still growing and its last sample is in
    // view.
    if (f.reveal < 1 && lastVisible) {
      softDisc(p, last, 0.1 * r, tone(0xFF6FE3F0, 70), 0.06 * r);
      fillCircle(p, last, 0.05 * r, Qt::white);
    }
  }

  if (O.z > 0) {
    const QPointF at = g.screen(O);
    fillCircle(p, at, 0.055 * r, QColor::fromRgb(0xFF0E192D));
    strokeCircle(p, at, 0.055 * r, 0.03 * r, tone(0xFFFFFFFF, 90));
  }
  if (D.z > 0 && f.arrival > 0) {
    const QPointF at = g.screen(D);
    if (on) {
      // The ring spreads and fades twice for each unit of t, and has faded out by the time it
      // starts again.
      const double q = wrap1(2 * t);
      strokeCircle(p, at, (0.08 + 0.2 * q) * r, 0.02 * r, tone(0xFF5BE3A8, 70 * (1 - q)));
    }
    fillCircle(p, at, 0.06 * r, Qt::white);
    // Drawn after the white dot on purpose of layering: the green glow tints the dot as well as
    // its surroundings.
    softDisc(p, at, 0.11 * r, tone(0xFF5BE3A8, 80 * f.arrival), 0.06 * r);
  }

  QRadialGradient air(c, R);
  air.setColorAt(0, tone(0xFF8FB4FF, 0));
  air.setColorAt(0.8, tone(0xFF8FB4FF, 0));
  air.setColorAt(1, tone(0xFF8FB4FF, on ? 22 : 12));
  fillCircle(p, c, R, air);
  p.restore();

  // Stroked after the restore, because the disc clip would cut away the outer half of the line.
  strokeCircle(p, c, R, std::max(0.012 * r, 1.0), tone(0xFF8FB4FF, on ? 55 : 28));
}

// The fill as a share of the height. Busy climbs from 0.07 to 0.93, so the step to 0.95 on
// connecting is small.
double liquidLevel(ConnectLabelPhase phase, double t) {
  if (phase == ConnectLabelPhase::on) return 0.95;
  if (isBusy(phase)) return 0.07 + 0.86 * smooth(t);
  return 0;
}

void paintLiquid(QPainter& p, double side, ConnectLabelPhase phase, double t) {
  if (side <= 0) return;
  const bool on = phase == ConnectLabelPhase::on;
  const bool busy = isBusy(phase);
  const double S = side, r = S / 2;
  const QPointF c(r, r);
  p.setRenderHint(QPainter::Antialiasing);
  if (on) {
    QPainterPath glow;
    glow.addEllipse(c, 0.97 * r, 0.97 * r);
    softStroke(p, glow, 0.06 * r, tone(0xFF5BE3A8, 55), 0.1 * r);
  }
  p.save();
  QPainterPath disc;
  disc.addEllipse(c, r, r);
  p.setClipPath(disc);

  const QRectF highlightBox(c.x() - 0.8 * r, c.y() - 0.8 * r, 1.6 * r, 1.6 * r);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(tone(0xFFFFFFFF, on ? 16 : 8), 0.05 * r, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(clockwiseArc(highlightBox, 1.05 * kPi, 0.42 * kPi));

  const double F = liquidLevel(phase, t);
  // Off ends here with only the glass highlight drawn; the early return must undo the save above
  // itself.
  if (F <= 0) {
    p.restore();
    return;
  }
  // The water surface measured from the top: a level of 0.95 in a side of 200 puts it at 10.
  const double Y = (1 - F) * S;
  const double A = busy ? 0.075 * r : 0.028 * r;
  // Waves run twice as fast while busy, and A makes them higher too.
  const double m = busy ? 2 * t : t;

  QLinearGradient back(0, Y, 0, S);
  back.setColorAt(0, tone(0xFF8FB4FF, 55));
  back.setColorAt(1, tone(0xFF4265E8, 50));
  p.setPen(Qt::NoPen);
  p.setBrush(back);
  // The back wave is shifted in phase, taller and slightly raised, so it shows behind the front
  // one.
  p.drawPath(waveRegion(S, Y, 0.4 + m, 1.2 * A, -0.035 * r));

  const QPainterPath front = waveRegion(S, Y, m, A, 0);
  QLinearGradient water(0, Y, 0, S);
  water.setColorAt(0, tone(0xFF6FE3F0, 95));
  water.setColorAt(0.5, tone(0xFF4265E8, 45));
  water.setColorAt(1, QColor::fromRgb(0xFF1B3592));
  p.setBrush(water);
  p.drawPath(front);

  p.save();
  // Intersecting keeps the disc clip in force; replacing it would let the sheen and bubbles spill
  // out of the circle in the corners.
  p.setClipPath(front, Qt::IntersectClip);
  const double u = wrap1(t);
  QLinearGradient sheen(-0.6 * S + 2.2 * S * u, 0, -0.1 * S + 2.2 * S * u, r);
  sheen.setColorAt(0, tone(0xFFFFFFFF, 0));
  sheen.setColorAt(0.5, tone(0xFFFFFFFF, on ? 22 : 14));
  sheen.setColorAt(1, tone(0xFFFFFFFF, 0));
  p.fillRect(QRectF(0, 0, S, S), sheen);
  for (int i = 0; i < 8; ++i) {
    // Each bubble's speed, start, size and column come from its index, so no random state is
    // needed. q runs from the bottom at 0 to the surface at 1.
    const double q = wrap1((0.07 * i + 0.6) * t + 0.29 * i);
    const double rho = (0.018 + 0.01 * (i % 3)) * r;
    const QPointF at(r + 0.62 * r * std::sin(2.1 * i), S - q * (S - Y));
    p.setBrush(Qt::NoBrush);
    // The sine makes the bubble invisible at both ends of its rise, which hides the jump back to
    // the bottom.
    p.setPen(QPen(tone(0xFFFFFFFF, 55 * std::sin(kPi * q)), std::max(0.3 * rho, 1.0)));
    p.drawEllipse(at, rho, rho);
  }
  p.restore();

  // The surface line comes after the inner restore, so the water clip does not cut off its upper
  // half; the disc clip still holds.
  const QPainterPath surface = waveLine(S, Y, m, A, 0);
  softStroke(p, surface, 0.07 * r, tone(0xFF6FE3F0, 60), 0.04 * r);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(tone(0xFFFFFFFF, 75), std::max(0.018 * r, 1.2)));
  p.drawPath(surface);
  p.restore();
}

void paintJelly(QPainter& p, double side, ConnectLabelPhase phase, double t) {
  if (side <= 0) return;
  const bool on = phase == ConnectLabelPhase::on;
  const bool busy = isBusy(phase);
  const bool idle = phase == ConnectLabelPhase::off;
  const double S = side, r = S / 2;
  const QPointF c(r, r);
  // The pulse goes from 0 to 1 and back once per unit of t, and drives the bell's squeeze below.
  const double P = 0.5 - 0.5 * std::cos(2 * kPi * t);
  p.setRenderHint(QPainter::Antialiasing);
  p.save();
  QPainterPath disc;
  disc.addEllipse(c, 0.495 * S, 0.495 * S);
  p.setClipPath(disc);
  // The clip is already fixed in unscaled coordinates, so the drawing grows by 1.32 about the
  // centre while the circle that bounds it stays the same.
  p.translate(c);
  p.scale(1.32, 1.32);
  p.translate(-c);
  p.translate(0, -0.1 * r);

  if (!idle) {
    const QPointF at = c + QPointF(0, -0.12 * r);
    QRadialGradient glow(at, 0.95 * r);
    glow.setColorAt(0, on ? tone(0xFF5BE3A8, 34) : tone(0xFF4265E8, 22));
    glow.setColorAt(1, tone(on ? 0xFF5BE3A8 : 0xFF4265E8, 0));
    fillCircle(p, at, 0.95 * r, glow);
    const int count = on ? 9 : 6;
    const double v = on ? 0.8 : 1.6;
    for (int i = 0; i < count; ++i) {
      // Bubbles climb from below the circle to above it and wrap around; opacity follows sin(kPi *
      // q), so the wrap is not seen.
      const double q = wrap1(v * t * (0.08 * i + 0.7) + 0.371 * i);
      const QPointF pt(
          r + r * (0.62 * std::sin(2.399 * i) + 0.06 * std::sin(2 * kPi * (0.3 * i + 2 * t))),
          r + r * (1.05 - 2.15 * q));
      const double rho = (0.022 + 0.011 * (i % 3)) * r;
      const double a = std::clamp(std::sin(kPi * q), 0.0, 1.0);
      p.setPen(QPen(tone(on ? 0xFF6FE3F0 : 0xFF8FB4FF, 70 * a), std::max(0.28 * rho, 1.0)));
      p.setBrush(tone(0xFFFFFFFF, 10 * a));
      p.drawEllipse(pt, rho, rho);
    }
  }

  // H is the bell's half width, K its height factor and D its vertical shift, in units of r. While
  // busy, P going from 0 to 1 narrows H from 0.544 to 0.46, raises K from 0.36 to 0.477 and moves
  // the body up, like a swimming stroke.
  const double H = idle ? 0.5 : busy ? 0.46 + 0.084 * (1 - P) : 0.46 + 0.048 * (1 - P);
  const double K = idle ? 0.3 : busy ? 0.36 + 0.117 * P : 0.36 + 0.063 * P;
  const double D = idle ? 0.3 : busy ? 0.02 - 0.16 * P : 0.03 * std::sin(2 * kPi * t) - 0.06;
  const double tilt = busy ? 0.07 * std::sin(2 * kPi * t) : 0;
  // From here the origin is the middle of the bell's lower edge, and negative y points into the
  // bell. The rotation turns about that point.
  p.translate(c + QPointF(0, (D - 0.04) * r));
  p.rotate(tilt * 180 / kPi);

  const double w = idle ? 0.012 : busy ? 0.095 : 0.055;
  const double speed = busy ? 2 : 1;
  for (int i = 0; i < 6; ++i) {
    // Spaces the six roots evenly from -0.78 H to 0.78 H, so the tentacles follow the bell as it
    // narrows.
    const double e = -0.78 * H + 1.56 * H * i / 5;
    const double len = idle ? 0.5 + 0.05 * std::sin(1.9 * i) : 0.62 + 0.1 * std::sin(1.9 * i + 0.5);
    QPainterPath tentacle;
    for (int j = 0; j <= 22; ++j) {
      const double s = j / 22.0;
      // The sway grows with s to the power 1.25, so the root at s = 0 stays fixed and the tip
      // moves most. A whole number for speed makes the motion repeat exactly after one unit of t.
      const QPointF pt(
          r * ((1 - 0.18 * s) * e +
               std::pow(s, 1.25) * w * std::sin(2 * kPi * (1.7 * s - speed * t) + 0.9 * i)),
          r * (len * s + 0.03));
      if (j == 0)
        tentacle.moveTo(pt);
      else
        tentacle.lineTo(pt);
    }
    QLinearGradient shade(0, 0, 0, (len + 0.1) * r);
    shade.setColorAt(0, idle ? tone(0xFF6D82AD, 75) : tone(on ? 0xFF6FE3F0 : 0xFF8FB4FF, 95));
    shade.setColorAt(1, idle ? tone(0xFF3B4C73, 15) : tone(0xFF4265E8, 12));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(shade), (idle ? 0.062 : 0.058) * r, Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    p.drawPath(tentacle);
  }

  // The bell is painted after the tentacles and lies over them. With control points at 1.38 K the
  // curve peaks at three quarters of that, about 1.035 K.
  QPainterPath bell;
  bell.moveTo(-H * r, 0);
  bell.cubicTo(-H * r, -1.38 * K * r, H * r, -1.38 * K * r, H * r, 0);
  bell.quadTo(0.5 * H * r, 0.075 * r, 0, 0.025 * r);
  bell.quadTo(-0.5 * H * r, 0.075 * r, -H * r, 0);
  if (on) softFill(p, bell, tone(0xFF6FE3F0, 55), 0.2 * r);
  QLinearGradient body(0, -1.2 * K * r, 0, 0.05 * r);
  body.setColorAt(0, QColor::fromRgb(idle ? 0xFF5E73A0 : on ? 0xFF8FF1E4 : 0xFF8FB4FF));
  body.setColorAt(1, QColor::fromRgb(idle ? 0xFF2D3D63 : 0xFF4265E8));
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawPath(bell);

  QPainterPath shine;
  shine.moveTo(-0.62 * H * r, -0.18 * K * r);
  shine.cubicTo(-0.6 * H * r, -0.92 * K * r, -0.1 * H * r, -1.02 * K * r, 0.18 * H * r,
                -0.98 * K * r);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(tone(0xFFFFFFFF, idle ? 10 : 38), 0.045 * r, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(shine);

  const QColor eye = tone(0xFF0E192D, idle ? 55 : 78);
  for (const double sx : {-1.0, 1.0}) {
    const QPointF at(sx * 0.34 * H * r, -0.38 * K * r);
    // Busy eyes are round dots; idle eyes are the lower half of an ellipse and connected ones the
    // upper half, each shortened by 0.15 radians at both ends.
    if (busy) {
      fillCircle(p, at, 0.045 * r, eye);
      continue;
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(eye, 0.042 * r, Qt::SolidLine, Qt::RoundCap));
    if (idle) {
      const QRectF box(at.x() - 0.085 * r, at.y() - 0.06 * r, 0.17 * r, 0.12 * r);
      p.drawPath(clockwiseArc(box, 0.15, kPi - 0.3));
    } else {
      const QRectF box(at.x() - 0.085 * r, at.y() + 0.03 * r - 0.065 * r, 0.17 * r, 0.13 * r);
      p.drawPath(clockwiseArc(box, kPi + 0.15, kPi - 0.3));
    }
  }
  p.restore();
}

// base is the diameter the rings surround, and side only sets the centre. Off draws three still
// rings, on a breathing glow with rings, and the other phases rings that travel outward.
void paintHalo(QPainter& p, double side, ConnectLabelPhase phase, double base, double t) {
  if (base <= 0) return;
  const QPointF c(side / 2, side / 2);
  const double w = std::max(0.007 * base, 1.2);
  p.setRenderHint(QPainter::Antialiasing);
  const auto ring = [&](double factor, const QColor& color, double width) {
    strokeCircle(p, c, base * factor / 2, width, color);
  };
  if (phase == ConnectLabelPhase::off) {
    ring(1.04, tone(0xFF99B4EE, 13), w);
    ring(1.14, tone(0xFF99B4EE, 8.5), w);
    ring(1.25, tone(0xFF99B4EE, 5), w);
    return;
  }
  if (phase == ConnectLabelPhase::on) {
    const double b = 0.5 - 0.5 * std::cos(2 * kPi * t);
    QRadialGradient glow(c, 0.68 * base);
    glow.setColorAt(0, tone(0xFF3DDC84, 26 * b + 6));
    glow.setColorAt(0.55, tone(0xFF3DDC84, 26 * b + 6));
    glow.setColorAt(1, tone(0xFF3DDC84, 0));
    fillCircle(p, c, 0.68 * base, glow);
    // The outer rings move further and are fainter: as b goes from 0 to 1 the first grows from
    // 1.04 to 1.11 of base, the third from 1.24 to 1.45.
    for (int i = 0; i < 3; ++i)
      ring(1.04 + 0.1 * i + 0.07 * b * (i + 1), tone(0xFF3DDC84, (75 - 20 * i) * (0.7 * b + 0.3)),
           w);
    return;
  }
  for (int i = 0; i < 3; ++i) {
    // The three rings share one cycle, a third apart. Each brightens over the first 12 per cent
    // and then fades, with q = 0.56 giving half strength, so it is invisible when it wraps.
    const double q = wrap1(i / 3.0 + t);
    const double e = q < 0.12 ? q / 0.12 : 1 - (q - 0.12) / 0.88;
    strokeCircle(p, c, base * (1 + 0.4 * q) / 2, 1.8 * w, tone(0xFF6B8CF2, 90 * e));
  }
}

namespace {

QFont arcFont(double size) {
  QFont font(QStringLiteral("Raleway"));
  font.setBold(true);
  // QFont needs a pixel size above 0, hence the lower bound of 1.
  font.setPixelSize(std::max(1, int(std::lround(size))));
  return font;
}

// The characters of the text, one per code point.
std::vector<QString> codePoints(const QString& text) {
  std::vector<QString> out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A surrogate pair stays together, because half of one cannot be drawn; a lone surrogate
    // passes through as its own entry.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out.push_back(text.mid(i, 2));
      ++i;
    } else {
      out.push_back(text.mid(i, 1));
    }
  }
  return out;
}

// The widths and the length, which includes the gaps, belong to exactly this font size and must be
// used with it.
struct ArcLayout {
  double size = 0;
  std::vector<double> widths;
  double length = 0;
};

ArcLayout layoutArc(const std::vector<QString>& chars, double radius, double scale) {
  ArcLayout l;
  l.size = 19 * std::clamp(scale, 0.85, 1.15);
  // Shrinks the font by 0.5 until the text spans at most 2.45 radians, for example 245 units at
  // radius 100, or the size is 11 or less. Very long text may still span more. A radius of 0 or
  // below returns before the division.
  for (;;) {
    const QFontMetricsF metrics(arcFont(l.size));
    const double gap = 0.26 * l.size;
    l.widths.clear();
    l.length = 0;
    for (const QString& ch : chars) l.widths.push_back(metrics.horizontalAdvance(ch));
    for (double w : l.widths) l.length += w;
    // The size is unsigned, so subtracting 1 from an empty list would wrap to a huge number.
    if (!chars.empty()) l.length += gap * double(chars.size() - 1);
    if (radius <= 0 || l.length / radius <= 2.45 || l.size <= 11) return l;
    l.size -= 0.5;
  }
}

}  // namespace

double arcFontSize(const QString& text, double radius, double scale) {
  const double s1 = std::clamp(scale, 0.8, 1.2);
  // The radius gets the same 8 * s1 as in paintArc; the two must change together, or the reported
  // size would differ from the painted one.
  return layoutArc(codePoints(text), radius + 8 * s1, scale).size;
}

void paintArc(QPainter& p, double side, const ArcStyle& style) {
  if (style.radius <= 0) return;
  const QPointF c(side / 2, side / 2);
  const double s1 = std::clamp(style.scale, 0.8, 1.2);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // sweep is a share of a full turn, clockwise from the top: 0.25 puts the dot on the right.
  const double theta = 2 * kPi * style.sweep;
  const QPointF dot = c + QPointF(std::sin(theta), -std::cos(theta)) * (style.radius - 11 * s1);
  QColor glow = style.color;
  glow.setAlphaF(0.35f);
  softDisc(p, dot, 2.2 * 6.5 * s1, glow, 6);
  // A dark disc 1.6 wider than the dot goes underneath and leaves a thin edge between dot and
  // glow.
  fillCircle(p, dot, 1.6 + 6.5 * s1, QColor::fromRgb(0xFF0A1220));
  fillCircle(p, dot, 6.5 * s1, style.color);

  QColor ink = style.color;
  ink.setAlphaF(0.92f);
  p.setPen(ink);
  const double rt = style.radius + 8 * s1;
  // Right-to-left text is drawn whole on a straight line above the arc, since drawing single
  // characters would break joined letters and their order.
  if (style.rightToLeft) {
    const QFont font = arcFont(17);
    p.setFont(font);
    const double h = QFontMetricsF(font).height();
    p.drawText(QRectF(0, c.y() - rt - h, side, h), Qt::AlignHCenter | Qt::AlignBottom, style.text);
    return;
  }
  const std::vector<QString> chars = codePoints(style.text);
  const ArcLayout l = layoutArc(chars, rt, style.scale);
  const QFont font = arcFont(l.size);
  p.setFont(font);
  const double h = QFontMetricsF(font).height();
  const double gap = 0.26 * l.size;
  // Starting half the length before the top centres the text there.
  double start = -l.length / 2;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const double w = l.widths[i];
    p.save();
    p.translate(c);
    // Arc length divided by radius is the angle; using the middle of the character keeps it
    // upright on the curve. Each turn has its own save and restore, so rotations do not add up.
    p.rotate((start + w / 2) / rt * 180 / kPi);
    // The box is 2 units wider on each side than the advance width, leaving room for glyphs that
    // reach beyond it.
    p.drawText(QRectF(-w / 2 - 2, -rt - h, w + 4, h), Qt::AlignHCenter | Qt::AlignBottom, chars[i]);
    p.restore();
    start += w + gap;
  }
}

// Spaces the rings a third of a cycle apart: at v = 0.5, ring 2 is at about 0.17.
double idleHaloProgress(double v, int i) {
  return wrap1(v + i / 3.0);
}

// Rises over the first sixth and falls over the rest, reaching 0 at both ends; p = 0.5 gives 0.6.
double idleHaloOpacity(double p) {
  return p < 1.0 / 6 ? 6 * p : 1 - (p - 1.0 / 6) * 6 / 5;
}

void paintIdleHalo(QPainter& p, double ringSize, double v) {
  // Leaves 64 units of the ring's size free for the halo, so a ring of 64 or less draws nothing.
  const double b = std::max(ringSize - 64, 0.0);
  if (b <= 0) return;
  // Shrinks the rings when the widest, 1.24 * b, would exceed ringSize: 200 needs about 169 and
  // keeps 1, while 400 needs about 417 and gets 0.96.
  const double fit = std::min(ringSize / (1.24 * b), 1.0);
  const double w = std::max(0.006 * b, 1.0);
  const QPointF c(ringSize / 2, ringSize / 2);
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < 3; ++i) {
    const double progress = idleHaloProgress(v, i);
    const double diameter = b * (1.02 + 0.22 * progress) * fit;
    strokeCircle(p, c, diameter / 2, w, tone(0xFF99B4EE, 34 * idleHaloOpacity(progress)));
  }
}

}  // namespace tolvan::app::art
