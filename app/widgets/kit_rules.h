#pragma once

// The measurements and labels of the UI kit, as plain functions so that they
// can be checked without a window.

#include <QDateTime>
#include <QString>
#include <optional>

namespace tolvan::app {

// Page background kinds: `simple` for ordinary pages, `circle` for the home
// screen and the best-location pages.
enum class BgType { simple, circle };
QString bgTypeText(BgType kind);  // "BgType.simple"
// The resource path of a kind's background image ("assets/images/bg/...").
QString primaryBackgroundImage(BgType kind);
inline constexpr unsigned kPageBaseColor = 0xFF0A1220;

inline constexpr double kAppBarHeight = 56;
// Where page content starts under the app bar.
inline double appBarInset(double topPadding, double extra = 12) {
  return topPadding + kAppBarHeight + extra;
}

// TV shell: the page's width and the extra top and bottom safe-area padding.
double tvShellContentWidth(double screenWidth, double maxWidth);
double tvShellPaddingIncrease(double screenHeight);
// What pages add at the bottom edge: 5 % of the screen height in TV mode.
double tvBottomInset(double screenHeight, bool tv);

// The room a product title may take beside a badge `badgeWidth` wide on a
// line `lineWidth` wide; none when the badge must be dropped.
std::optional<double> productTitleRoom(double lineWidth, double badgeWidth);

// The service list's reload button: 260 wide with a label, else 210, scaled
// with the text, kept between 210 and the screen width less 32 (never under 210).
double serverListReloadButtonWidth(bool labelled, double textScale, double screenWidth);

// Display labels of install channel and platform ids; unknown ids unchanged.
QString installLabel(const QString& id);
QString platformLabel(const QString& id);

// A date of the trial timeline: month name and day in the locale, with
// no-break spaces so that it never wraps.
QString trialTimelineDate(const QDateTime& date, const QString& localeName);
// The reminder step's date: one day (86400 s) before the first charge.
QDateTime trialReminderDate(const QDateTime& firstCharge);

// The service's public review profile.
inline constexpr const char* trustpilotProfileUri =
    "https://www.trustpilot.com/review/tolvanvpn.com";

// The ease-out curve of the kit's fades.
double easeOut(double t);

}  // namespace tolvan::app
