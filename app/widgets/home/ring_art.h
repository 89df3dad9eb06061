#pragma once

// The painted status art round and inside the connect ring: the globe, the
// liquid glass, the jellyfish, the halo rings, the arced status text and the
// idle halo. Each painter draws one frame for a phase and a loop value t in
// [0, 1); lengths follow the size it is given. Blurs are soft edges of our
// own (gradients and widened strokes), so that software rendering keeps up.

#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QString>

#include "app/widgets/home/status_design.h"

namespace tolvan::app::art {

double smooth(double x);

// The globe's destination for a country code (any case); others give 52.2, 5.3.
QPointF globeDestination(const QString& flagCode);
bool isLand(double latitude, double longitude);
// Great-circle angle in degrees.
double greatCircleAngle(double lat1, double lon1, double lat2, double lon2);

// Where a frame stands, for tests and the painters alike.
struct GlobeFrame {
  double reveal = 0, spin = 0, arrival = 0;
  double viewLongitude = 70, viewTilt = 34;
};
GlobeFrame globeFrame(ConnectLabelPhase phase, double t, const QString& flagCode);
// The liquid's fill level F.
double liquidLevel(ConnectLabelPhase phase, double t);
// Progress and opacity (0..1) of idle-halo ring i at loop value v.
double idleHaloProgress(double v, int i);
double idleHaloOpacity(double p);

// Each paints a square of side `side` (the art square, or the ring area for
// halo and idle halo) whose top left is the painter's origin.
void paintGlobe(QPainter& p, double side, ConnectLabelPhase phase, double t,
                const QString& flagCode);
void paintLiquid(QPainter& p, double side, ConnectLabelPhase phase, double t);
void paintJelly(QPainter& p, double side, ConnectLabelPhase phase, double t);
// `base` is the halo's base diameter B.
void paintHalo(QPainter& p, double side, ConnectLabelPhase phase, double base, double t);
// The arced status text with its travelling dot; `radius` is the ring edge.
struct ArcStyle {
  QString text;
  QColor color;
  double radius = 0;
  double sweep = 0;
  bool rightToLeft = false;
  double scale = 1;
};
void paintArc(QPainter& p, double side, const ArcStyle& style);
// The arc text's font size after fitting (the text spans at most about 140°).
double arcFontSize(const QString& text, double radius, double scale);
// `ringSize` is the diameter of the connect ring; the square is ringSize wide.
void paintIdleHalo(QPainter& p, double ringSize, double v);

}  // namespace tolvan::app::art
