#pragma once

// The trial screens' analytics: each operation picks an event name and its
// properties and hands them to the trial's event sink. Names, keys and
// values reach the backend as they stand. Recording returns nothing, never
// throws and never waits; optional properties are left out when absent.

#include <QString>
#include <chrono>
#include <exception>
#include <map>
#include <optional>

#include "app/features/nopay/events/nopay_events.h"
#include "app/features/nopay/state/nopay_clock.h"

namespace tolvan::nopay {

enum class NpScreen {
  a1,
  a1b,
  a3,
  a3b,
  a3c,
  a4,
  a4b,
  a4c,
  a4c2,
  a4e,
  a5,
  a6,
  a7,
  a8,
  a9,
  a10,
  a11,
  a13
};
enum class NpSheet { lastMinute, signin, unavailable, stopDialog, stopPickDialog, otherVpn };
enum class NpTarget {
  start,
  ring,
  keep,
  bonusHint,
  sheetLogin,
  sheetSignup,
  protocolPill,
  trialRow,
  trialRowGear,
  changeLocation,
  applyLocation,
  changeCountryLink,
  card,
  collapse,
  retry,
  stop,
  later,
  findBest,
  bestApply
};
enum class NpUnavailable { used, ipLimit, busy, hosting, otherVpn, offline, apiUnreachable };
enum class NpRegisterReason { keep, bonus };
enum class NpEndAction { keep, bonus, cardTrial, later };

QString wireWord(NpScreen screen);
QString wireWord(NpSheet sheet);
QString wireWord(NpTarget target);
QString wireWord(NpUnavailable reason);
QString wireWord(NpRegisterReason reason);
QString wireWord(NpEndAction action);
// "NpSheet.lastMinute": the type name, a point and the value's name.
QString memberName(NpScreen screen);
QString memberName(NpSheet sheet);
QString memberName(NpTarget target);
QString memberName(NpUnavailable reason);
QString memberName(NpRegisterReason reason);
QString memberName(NpEndAction action);

class NopayUiEvents {
 public:
  // `stopwatch` times open sheets: monotonic, so a changed wall clock cannot
  // make a sheet's open time negative.
  explicit NopayUiEvents(NopayEventSink& sink,
                         NopayClock::Stopwatch stopwatch = NopayClock::processStopwatch)
      : sink_(sink), stopwatch_(std::move(stopwatch)) {}
  NopayEventSink& sink() const { return sink_; }

  void screen(NpScreen screen, std::optional<QString> state = std::nullopt,
              std::optional<bool> compact = std::nullopt);
  void tap(NpTarget target, std::optional<std::int64_t> leftSec = std::nullopt);
  void sheetOpened(NpSheet sheet);
  void sheetClosed(NpSheet sheet, const QString& action);
  void cta(const QString& placement);
  void snackbar(const QString& kind);
  void error(const QString& where, const QString& errCode,
             std::optional<QString> detail = std::nullopt);
  // A failure: the code's wire word for a trial error, else "exception" with its type.
  void failure(const QString& where, std::exception_ptr failure);
  void unavailable(NpUnavailable reason);
  void registerShown(NpRegisterReason reason);
  void authAttempt(const QString& method);
  void authResult(const std::optional<QString>& errCode, const QString& method, bool ok);
  void stopTapped(std::optional<std::int64_t> leftSec);
  void endShown(const QString& reason, bool unseen);
  void endAction(NpEndAction action);
  void timerWarning(const QString& where);
  void notificationShown(const QString& kind, std::chrono::milliseconds delay);
  void notificationTapped(const QString& kind, std::chrono::milliseconds delay);
  void ipv6(bool available, const QString& errCode, bool ok, bool on);
  void pairToggled(const QString& entryCountry, const QString& errCode, bool home, bool ok,
                   bool on);
  void ruDirect(const QString& directCountry, bool on,
                const QString& place = QStringLiteral("test_settings"));
  void keepResult(const QString& result, const QString& reason,
                  std::optional<QString> detail = std::nullopt);
  void checkoutShown(const QString& mode, const QString& openMode,
                     const std::optional<QString>& route, std::int64_t slots,
                     std::optional<QString> priceShown = std::nullopt);
  void checkoutStep(const QString& step, std::optional<QString> method = std::nullopt,
                    std::optional<std::int64_t> invoiceId = std::nullopt);
  void checkoutResult(const QString& result, const QString& openMode);
  void serviceSwitched(const std::optional<QString>& errCode, std::int64_t ms, bool ok);
  void disclosureShown(const std::optional<Json>& props = std::nullopt);
  void disclosureAccepted();

 private:
  void log(const char* name, const Json& props);
  NopayEventSink& sink_;
  NopayClock::Stopwatch stopwatch_;
  std::map<QString, Micros> openSheets_;
};

// The events only flows B and C record; any number may share one sink.
class NopayBcEvents {
 public:
  explicit NopayBcEvents(NopayEventSink& sink) : sink_(sink) {}

  void screen(const QString& screen, std::optional<QString> state = std::nullopt,
              std::optional<bool> compact = std::nullopt,
              std::optional<QString> variant = std::nullopt);
  void quizShown(int q);
  void quizAnswered(int q, const QString& answer, std::int64_t ms);
  void quizSkipped(int atQ);
  void countryChosen(const QString& country, const std::optional<QString>& testExit);
  void entryInQuiz(const QString& entryCountry, bool home, bool on);
  void ruDirectInQuiz(const QString& directCountry, bool on);
  void planChosen(bool pair, bool recommended);
  void gateShown();
  void registerGate();
  void gateAction(const QString& action);
  void authAttempt(const QString& method);
  void endShown(const QString& reason, bool unseen);
  void endAction(const QString& action);
  void stage2Snackbar();

 private:
  void log(const char* name, const Json& props);
  NopayEventSink& sink_;
};

}  // namespace tolvan::nopay
