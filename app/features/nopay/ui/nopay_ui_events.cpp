/*
 * Turns typed calls from the trial screens into named analytics events. Methods build a small JSON
 * property object and pass it through their class's private log to logQuietly, which hands it to
 * the sink and swallows whatever the sink throws. Enum arguments become words through constexpr
 * tables indexed by the enumerator's position, so tables and enums must keep the same order.
 * Opening and closing a sheet share openSheets_, which lets the close event report how long the
 * sheet was up. NopayBcEvents reuses several of the same event names with its own values and holds
 * nothing but the sink reference.
 */
#include "app/features/nopay/ui/nopay_ui_events.h"

#include <array>
#include <typeinfo>

#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/models/nopay_json.h"

namespace tolvan::nopay {

namespace {

// One enum value in two spellings: `member` is the C++ enumerator's name, `wire` the word sent in
// events. Both point at string literals, so copying a row copies no text and nothing has to be
// freed.
struct Names {
  const char* member;
  const char* wire;
};

// Row order must equal the order of NpScreen. The position can't be read off the name, because
// numbers are skipped: a4e is enumerator 9 and so row 9, and a13 is row 17. Insert a new screen at
// the same place in both lists.
constexpr std::array kScreens{Names{"a1", "A1"},   Names{"a1b", "A1b"}, Names{"a3", "A3"},
                              Names{"a3b", "A3b"}, Names{"a3c", "A3c"}, Names{"a4", "A4"},
                              Names{"a4b", "A4b"}, Names{"a4c", "A4c"}, Names{"a4c2", "A4c2"},
                              Names{"a4e", "A4e"}, Names{"a5", "A5"},   Names{"a6", "A6"},
                              Names{"a7", "A7"},   Names{"a8", "A8"},   Names{"a9", "A9"},
                              Names{"a10", "A10"}, Names{"a11", "A11"}, Names{"a13", "A13"}};
// These wire words are also the keys of openSheets_, so two sheets given the same word would share
// one opening time.
constexpr std::array kSheets{
    Names{"lastMinute", "last_minute"},          Names{"signin", "signin"},
    Names{"unavailable", "unavailable"},         Names{"stopDialog", "stop_dialog"},
    Names{"stopPickDialog", "stop_pick_dialog"}, Names{"otherVpn", "other_vpn"}};
// The array length is deduced from the rows, so an enumerator added to NpTarget without a row here
// still compiles. A missing last row shows up at run time in namesOf; a missing middle row shifts
// the words of all later targets.
constexpr std::array kTargets{Names{"start", "start"},
                              Names{"ring", "ring"},
                              Names{"keep", "keep"},
                              Names{"bonusHint", "bonus_hint"},
                              Names{"sheetLogin", "sheet_login"},
                              Names{"sheetSignup", "sheet_signup"},
                              Names{"protocolPill", "protocol_pill"},
                              Names{"trialRow", "trial_row"},
                              Names{"trialRowGear", "trial_row_gear"},
                              Names{"changeLocation", "change_location"},
                              Names{"applyLocation", "apply_location"},
                              Names{"changeCountryLink", "change_country_link"},
                              Names{"card", "card"},
                              Names{"collapse", "collapse"},
                              Names{"retry", "retry"},
                              Names{"stop", "stop"},
                              Names{"later", "later"},
                              Names{"findBest", "find_best"},
                              Names{"bestApply", "best_apply"}};
// otherVpn is row 4 here but row 5 in kSheets, so a value has to be looked up in its own enum's
// table. The wireWord and memberName overloads do that pairing by argument type.
constexpr std::array kUnavailable{Names{"used", "used"},
                                  Names{"ipLimit", "ip_limit"},
                                  Names{"busy", "busy"},
                                  Names{"hosting", "hosting"},
                                  Names{"otherVpn", "other_vpn"},
                                  Names{"offline", "offline"},
                                  Names{"apiUnreachable", "api_unreachable"}};
constexpr std::array kRegister{Names{"keep", "keep"}, Names{"bonus", "bonus"}};
constexpr std::array kEndActions{Names{"keep", "keep"}, Names{"bonus", "bonus"},
                                 Names{"cardTrial", "card_trial"}, Names{"later", "later"}};

template <typename E, std::size_t N>
const Names& namesOf(const std::array<Names, N>& table, E value) {
  // at() throws std::out_of_range for a position without a row, where operator[] would read past
  // the table. The returned reference points into a constexpr table and stays valid for the life
  // of the program.
  return table.at(static_cast<std::size_t>(value));
}

// The rows don't know which enum they belong to, so each memberName overload passes the type's
// name by hand. Nothing checks that the two agree.
QString member(const char* type, const Names& names) {
  return QLatin1String(type) + QLatin1Char('.') + QLatin1String(names.member);
}

// Country codes travel only as two characters.
void addCountry(Json& props, const char* key, const QString& code) {
  // A code of another length leaves the key out altogether: "de" is sent, "" and "deu" are not.
  // Only the length is tested, not the characters.
  if (code.size() == 2) props[key] = s(code);
}

// An absent and an empty code both mean "no error" and leave err_code out; a longer one is cut to
// its first 40 characters. Callers with a plain QString rely on the empty case, since their
// argument converts to an engaged optional.
void addErr(Json& props, const std::optional<QString>& errCode) {
  if (errCode && !errCode->isEmpty()) props["err_code"] = s(errCode->left(40));
}

std::int64_t wholeSeconds(std::chrono::milliseconds delay) {
  // Integer division drops the part-second, and negative delays are raised to zero: 1999 ms gives
  // 1, -3000 ms gives 0.
  return std::max<std::int64_t>(0, delay.count() / 1000);
}

// A failing sink loses the event; the caller never sees it.
void logQuietly(NopayEventSink& sink, const char* name, const Json& props) {
  try {
    // The name's conversion sits inside the try as well, so a failure there is dropped like one in
    // the sink. Event names must stay Latin-1 literals.
    sink.log(QString::fromLatin1(name), props);
  } catch (...) {
  }
}

}  // namespace

QString wireWord(NpScreen v) {
  return QLatin1String(namesOf(kScreens, v).wire);
}
QString wireWord(NpSheet v) {
  return QLatin1String(namesOf(kSheets, v).wire);
}
QString wireWord(NpTarget v) {
  return QLatin1String(namesOf(kTargets, v).wire);
}
QString wireWord(NpUnavailable v) {
  return QLatin1String(namesOf(kUnavailable, v).wire);
}
QString wireWord(NpRegisterReason v) {
  return QLatin1String(namesOf(kRegister, v).wire);
}
QString wireWord(NpEndAction v) {
  return QLatin1String(namesOf(kEndActions, v).wire);
}
QString memberName(NpScreen v) {
  return member("NpScreen", namesOf(kScreens, v));
}
QString memberName(NpSheet v) {
  return member("NpSheet", namesOf(kSheets, v));
}
QString memberName(NpTarget v) {
  return member("NpTarget", namesOf(kTargets, v));
}
QString memberName(NpUnavailable v) {
  return member("NpUnavailable", namesOf(kUnavailable, v));
}
QString memberName(NpRegisterReason v) {
  return member("NpRegisterReason", namesOf(kRegister, v));
}
QString memberName(NpEndAction v) {
  return member("NpEndAction", namesOf(kEndActions, v));
}

void NopayUiEvents::log(const char* name, const Json& props) {
  logQuietly(sink_, name, props);
}

void NopayUiEvents::screen(NpScreen screen, std::optional<QString> state,
                           std::optional<bool> compact) {
  Json props{{"screen", s(wireWord(screen))}};
  if (state) props["state"] = s(*state);
  // The test is for presence, not truth: compact = false is sent as false, and only an absent
  // value leaves the key out.
  if (compact) props["compact"] = *compact;
  log("nopay_screen_shown", props);
}

void NopayUiEvents::tap(NpTarget target, std::optional<std::int64_t> leftSec) {
  Json props{{"target", s(wireWord(target))}};
  // Zero seconds left is a real value and is sent; only an absent one is skipped.
  if (leftSec) props["left_sec"] = *leftSec;
  log("nopay_tap", props);
}

void NopayUiEvents::sheetOpened(NpSheet sheet) {
  try {
    // Since C++17 the right side of an assignment is evaluated first, so a stopwatch that throws
    // leaves no half-made entry in the map. Opening a sheet again before it closes overwrites the
    // reading, and the time then counts from the later opening.
    openSheets_[wireWord(sheet)] = stopwatch_();
  } catch (...) {
  }
  // Sent outside the try, so a failed time reading costs the later open_ms but not this event.
  log("nopay_sheet_opened", Json{{"sheet", s(wireWord(sheet))}});
}

void NopayUiEvents::sheetClosed(NpSheet sheet, const QString& action) {
  Json props{{"sheet", s(wireWord(sheet))}, {"action", s(action)}};
  try {
    if (const auto it = openSheets_.find(wireWord(sheet)); it != openSheets_.end()) {
      // Copied out before the erase, which invalidates the iterator.
      const Micros opened = it->second;
      // The entry goes before the stopwatch is read again, so it is gone even if that reading
      // throws. A second close, or a close without an opening, finds no entry and is sent without
      // open_ms.
      openSheets_.erase(it);
      props["open_ms"] = wholeMs(stopwatch_() - opened);
    }
  } catch (...) {
  }
  log("nopay_sheet_closed", props);
}

void NopayUiEvents::cta(const QString& placement) {
  log("nopay_cta_shown", Json{{"placement", s(placement)}});
}

void NopayUiEvents::snackbar(const QString& kind) {
  log("nopay_snackbar_shown", Json{{"kind", s(kind)}});
}

void NopayUiEvents::error(const QString& where, const QString& errCode,
                          std::optional<QString> detail) {
  Json props{{"where", s(where)}, {"err_code", s(errCode)}};
  if (detail) props["error_detail"] = s(*detail);
  log("nopay_error", props);
}

void NopayUiEvents::failure(const QString& where, std::exception_ptr failure) {
  try {
    // Rethrowing is how the type held by the pointer is found out. The pointer must hold an
    // exception, since rethrowing a null exception_ptr is undefined. Handlers are tried in order,
    // so the trial's own error has to stand before std::exception to keep its code.
    std::rethrow_exception(failure);
  } catch (const NopayError& e) {
    error(where, wireWord(e.code));
  } catch (const std::exception& e) {
    // typeid on the reference gives the thrown type, not the base. The spelling depends on the
    // compiler: GCC names std::runtime_error "St13runtime_error". The exception's message is not
    // sent.
    error(where, QStringLiteral("exception"), QString::fromLatin1(typeid(e).name()));
  } catch (...) {
    error(where, QStringLiteral("exception"), QStringLiteral("unknown"));
  }
}

void NopayUiEvents::unavailable(NpUnavailable reason) {
  log("nopay_unavailable_shown", Json{{"reason", s(wireWord(reason))}});
}

void NopayUiEvents::registerShown(NpRegisterReason reason) {
  log("nopay_register_shown", Json{{"reason", s(wireWord(reason))}});
}

void NopayUiEvents::authAttempt(const QString& method) {
  log("nopay_auth_attempt", Json{{"method", s(method)}});
}

void NopayUiEvents::authResult(const std::optional<QString>& errCode, const QString& method,
                               bool ok) {
  Json props{{"ok", ok}, {"method", s(method)}};
  // Unlike addErr, this sends the code as given, neither cut nor dropped when empty, and whatever
  // `ok` says.
  if (errCode) props["err_code"] = s(*errCode);
  log("nopay_auth_result", props);
}

void NopayUiEvents::stopTapped(std::optional<std::int64_t> leftSec) {
  // An explicit empty object, so that without a leftSec the sink receives {} and not null.
  Json props = Json::object();
  if (leftSec) props["left_sec"] = *leftSec;
  log("nopay_stop_tapped", props);
}

void NopayUiEvents::endShown(const QString& reason, bool unseen) {
  log("nopay_end_shown", Json{{"reason", s(reason)}, {"unseen", unseen}});
}

void NopayUiEvents::endAction(NpEndAction action) {
  log("nopay_end_action", Json{{"action", s(wireWord(action))}});
}

void NopayUiEvents::timerWarning(const QString& where) {
  log("nopay_timer_warning_shown", Json{{"left_sec", "60"}, {"where", s(where)}});
}

void NopayUiEvents::notificationShown(const QString& kind, std::chrono::milliseconds delay) {
  log("nopay_notification_shown", Json{{"kind", s(kind)}, {"delay_sec", wholeSeconds(delay)}});
}

void NopayUiEvents::notificationTapped(const QString& kind, std::chrono::milliseconds delay) {
  log("nopay_notification_tapped", Json{{"kind", s(kind)}, {"delay_sec", wholeSeconds(delay)}});
}

// The order of the three flags differs from the order in the event, and swapped bools still
// compile, so check the declaration when adding a call.
void NopayUiEvents::ipv6(bool available, const QString& errCode, bool ok, bool on) {
  Json props{{"on", on}, {"available", available}, {"ok", ok}};
  addErr(props, errCode);
  props["place"] = "test_settings";
  log("nopay_ipv6_toggled", props);
}

// Shares its event name with NopayBcEvents::entryInQuiz; `place` is what tells the two apart,
// "test_settings" here and "quiz" there.
void NopayUiEvents::pairToggled(const QString& entryCountry, const QString& errCode, bool home,
                                bool ok, bool on) {
  Json props{{"on", on}, {"ok", ok}};
  addCountry(props, "entry_country", entryCountry);
  props["home"] = home;
  addErr(props, errCode);
  props["place"] = "test_settings";
  log("nopay_pair_toggled", props);
}

void NopayUiEvents::ruDirect(const QString& directCountry, bool on, const QString& place) {
  Json props{{"on", on}};
  addCountry(props, "direct_country", directCountry);
  props["place"] = s(place);
  log("nopay_ru_direct_toggled", props);
}

void NopayUiEvents::keepResult(const QString& result, const QString& reason,
                               std::optional<QString> detail) {
  Json props{{"result", s(result)}, {"reason", s(reason)}};
  // An empty detail counts as absent here, whereas error() sends an empty one.
  if (detail && !detail->isEmpty()) props["error_detail"] = s(*detail);
  log("nopay_keep_result", props);
}

void NopayUiEvents::checkoutShown(const QString& mode, const QString& openMode,
                                  const std::optional<QString>& route, std::int64_t slots,
                                  std::optional<QString> priceShown) {
  Json props{{"mode", s(mode)}, {"slots", slots}};
  if (route) props["route"] = s(*route);
  props["open_mode"] = s(openMode);
  if (priceShown) props["price_shown"] = s(*priceShown);
  log("nopay_checkout_shown", props);
}

void NopayUiEvents::checkoutStep(const QString& step, std::optional<QString> method,
                                 std::optional<std::int64_t> invoiceId) {
  Json props{{"step", s(step)}};
  if (method) props["method"] = s(method->left(24));
  // Invoice ids of zero or below are treated as no invoice: 0 is left out, 17 is sent.
  if (invoiceId && *invoiceId > 0) props["invoice_id"] = *invoiceId;
  log("nopay_checkout_step", props);
}

void NopayUiEvents::checkoutResult(const QString& result, const QString& openMode) {
  log("nopay_checkout_result", Json{{"result", s(result)}, {"open_mode", s(openMode)}});
}

void NopayUiEvents::serviceSwitched(const std::optional<QString>& errCode, std::int64_t ms,
                                    bool ok) {
  Json props{{"kind", "paid"}, {"ok", ok}, {"ms", ms}};
  if (errCode) props["err_code"] = s(*errCode);
  log("nopay_service_switched", props);
}

void NopayUiEvents::disclosureShown(const std::optional<Json>& given) {
  // This default holds only until the caller's object is copied over it: a given {"price_state":
  // "shown"} replaces "missing". A given value that is not an object, null included, is ignored as
  // a whole.
  Json props{{"price_state", "missing"}};
  if (given && given->is_object())
    for (auto it = given->begin(); it != given->end(); ++it) props[it.key()] = it.value();
  log("nopay_disclosure_shown", props);
}

void NopayUiEvents::disclosureAccepted() {
  log("nopay_disclosure_accepted", Json{{"read_ms", 0}});
}

void NopayBcEvents::log(const char* name, const Json& props) {
  logQuietly(sink_, name, props);
}

// Takes the screen's word ready-made, so there is no table to extend for these flows, and no check
// of the word either. The event name is the one NopayUiEvents::screen uses.
void NopayBcEvents::screen(const QString& screen, std::optional<QString> state,
                           std::optional<bool> compact, std::optional<QString> variant) {
  Json props{{"screen", s(screen)}};
  if (state) props["state"] = s(*state);
  if (compact) props["compact"] = *compact;
  if (variant) props["variant"] = s(*variant);
  log("nopay_screen_shown", props);
}

void NopayBcEvents::quizShown(int q) {
  log("nopay_quiz_shown", Json{{"q", q}});
}

void NopayBcEvents::quizAnswered(int q, const QString& answer, std::int64_t ms) {
  // The answer is cut to its first 24 characters.
  log("nopay_quiz_answered", Json{{"q", q}, {"answer", s(answer.left(24))}, {"ms", ms}});
}

void NopayBcEvents::quizSkipped(int atQ) {
  log("nopay_quiz_skipped", Json{{"at_q", atQ}});
}

void NopayBcEvents::countryChosen(const QString& country, const std::optional<QString>& testExit) {
  Json props = Json::object();
  addCountry(props, "country", country);
  // Two filters apply: an absent test exit is skipped here, and one that isn't two characters long
  // is dropped in addCountry.
  if (testExit) addCountry(props, "test_exit", *testExit);
  props["place"] = "quiz";
  log("nopay_order_country_chosen", props);
}

void NopayBcEvents::entryInQuiz(const QString& entryCountry, bool home, bool on) {
  Json props{{"on", on}, {"ok", true}};
  addCountry(props, "entry_country", entryCountry);
  props["home"] = home;
  props["place"] = "quiz";
  log("nopay_pair_toggled", props);
}

void NopayBcEvents::ruDirectInQuiz(const QString& directCountry, bool on) {
  Json props{{"on", on}};
  addCountry(props, "direct_country", directCountry);
  props["place"] = "quiz";
  log("nopay_ru_direct_toggled", props);
}

void NopayBcEvents::planChosen(bool pair, bool recommended) {
  log("nopay_plan_chosen", Json{{"mode", pair ? "pair" : "single"}, {"recommended", recommended}});
}

void NopayBcEvents::gateShown() {
  log("nopay_gate_shown", Json::object());
}

// Same event as NopayUiEvents::registerShown, with a reason that NpRegisterReason has no
// enumerator for.
void NopayBcEvents::registerGate() {
  log("nopay_register_shown", Json{{"reason", "gate"}});
}

void NopayBcEvents::gateAction(const QString& action) {
  log("nopay_gate_action", Json{{"action", s(action)}});
}

void NopayBcEvents::authAttempt(const QString& method) {
  log("nopay_auth_attempt", Json{{"method", s(method)}});
}

void NopayBcEvents::endShown(const QString& reason, bool unseen) {
  log("nopay_end_shown", Json{{"reason", s(reason)}, {"unseen", unseen}});
}

void NopayBcEvents::endAction(const QString& action) {
  log("nopay_end_action", Json{{"action", s(action)}});
}

void NopayBcEvents::stage2Snackbar() {
  log("nopay_snackbar_shown", Json{{"kind", "stage2"}});
}

}  // namespace tolvan::nopay
