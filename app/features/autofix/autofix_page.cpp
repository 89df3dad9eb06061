/*
 * Turns the state of a repair controller into nested maps that a page can draw, and turns the
 * page's taps back into controller calls. opened() subscribes to the controller and starts an idle
 * run. After that, a controller notification only emits changed(), and view() builds a full
 * snapshot again from the controller's phase, state, facts and error. Buttons in that snapshot
 * carry an action string and an option index, which come back through act(). The page's own flags
 * cover unfolded steps, unfolded alternatives and leaving for the connection check. closed() ends
 * the session once and for good, and the destructor runs it too.
 */
#include "app/features/autofix/autofix_page.h"

#include <QLocale>

#include "app/features/autofix/autofix_strings.h"
#include "app/localization/translations.h"
#include "app/services/autofix_events.h"
#include "app/services/autofix_trigger.h"

namespace tolvan::app {

using models::AutofixKind;
using models::AutofixReason;
using models::AutofixStepState;
using namespace autofix_ui;

namespace {

// Accents for the notices and outcomes built here: green when all is well, amber when something
// failed or stays uncertain, blue for waiting, checkout and the support or no-solution texts. Step
// rows take their colour from stateColour instead.
const QString kGreen = QStringLiteral("#6fd39b");
const QString kAmber = QStringLiteral("#f2c94c");
const QString kBlue = QStringLiteral("#597cff");

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

QString stateName(AutofixStepState s) {
  return QString::fromLatin1(models::autofixStepStateName(s));
}

// The action string must match a branch in act(), since an unmatched one does nothing. The index
// tells act() which option the tap is about; it stays 0 for buttons whose action ignores it.
QVariantMap primary(const QString& label, const QString& action, const QString& key = {},
                    int index = 0) {
  return {{"type", "primary"}, {"label", label}, {"action", action}, {"key", key},
          {"index", index}};
}

// Carries no index, so it suits only actions that do not need an option.
QVariantMap quiet(const QString& icon, const QString& label, const QString& action,
                  const QString& key = {}) {
  return {{"type", "quiet"}, {"icon", icon}, {"label", label}, {"action", action}, {"key", key}};
}

QVariantMap ask() {
  return quiet(QStringLiteral("chat_bubble"), text("autofix_ask_qel"), QStringLiteral("askQel"),
               QStringLiteral("autofix-ask-qel"));
}

// The "kind" entry separates the three shapes body() can return: "notice" here, "line" below, and
// "solution" from solutionSection().
QVariantMap notice(const QString& icon, const QString& color, const QString& title,
                   const QString& body, const QVariantList& actions, const QString& key = {}) {
  return {{"kind", "notice"}, {"icon", icon},       {"color", color}, {"title", title},
          {"text", body},     {"actions", actions}, {"key", key}};
}

QVariantMap line(const QString& body, const QString& key = {}) {
  return {{"kind", "line"}, {"text", body}, {"key", key}};
}

// True when the next move is on the user's side: a device fix, or a solution whose reason is only
// to verify the connection. With nothing chosen it is false, so a null pointer is fine here.
bool chosenIsLocal(const AutofixSolution* s) {
  return s && (s->reason == AutofixReason::verifyConnection || s->kind == AutofixKind::device);
}

}  // namespace

// Nothing runs and nothing is subscribed until opened() is called.
AutofixPageModel::AutofixPageModel(std::shared_ptr<AutofixController> controller,
                                   QString serviceLabel, Hosts hosts)
    : controller_(std::move(controller)),
      serviceLabel_(std::move(serviceLabel)),
      hosts_(std::move(hosts)) {}

// The life flag drops first, so a controller notification raised while closed() runs cannot emit a
// signal from a half-destroyed object. If the page was closed earlier, closed() returns at once.
AutofixPageModel::~AutofixPageModel() {
  *life_ = false;
  closed();
}

// A second call does nothing, and neither does a call after closed(), so a closed page cannot be
// reopened. A listener id of -1 means not subscribed.
void AutofixPageModel::opened() {
  if (listener_ >= 0 || closed_) return;
  // The listener captures a raw this, so it checks the life flag before touching it. Both tests
  // matter: lock() fails once the flag is freed, and the value is false as soon as destruction
  // begins.
  std::weak_ptr<bool> life = life_;
  listener_ = controller_->addListener([this, life] {
    if (const auto alive = life.lock(); alive && *alive) Q_EMIT changed();
  });
  // Started after subscribing, so that phase changes made by start() reach the page. A controller
  // that is already past idle keeps its run, and the page just shows where it stands.
  if (controller_->phase() == AutofixPhase::idle) async::detach(controller_->start());
}

// The flag is set before anything else, which makes the teardown run once even when both the host
// and the destructor ask for it. It also turns later act() calls into no-ops.
void AutofixPageModel::closed() {
  if (closed_) return;
  closed_ = true;
  // Unsubscribing comes before the restore, so phase changes caused by the restore no longer
  // redraw this page.
  if (listener_ >= 0) controller_->removeListener(listener_);
  listener_ = -1;
  async::detach(controller_->restoreIfNeeded());
  // The closing event is sent only for a run that was not touched. Its status and the solution's
  // kind are read from the controller, so this has to stay ahead of dispose().
  if (!controller_->touched) {
    const auto* solution = controller_->state && controller_->state->solution
                               ? &*controller_->state->solution
                               : nullptr;
    controller_->event("autofix_closed", {{"status", controller_->closeStatus()}},
                       solution ? std::optional(solution->kind) : std::nullopt);
  }
  controller_->dispose();
}

// A language given by the host wins over the app's current locale. Place names and prices both use
// this value.
QString AutofixPageModel::language() const {
  return hosts_.language.isEmpty() ? Translations::instance().locale() : hosts_.language;
}

QString AutofixPageModel::placeName(const AutofixPlace& place) const {
  return q(controller_->placeName(place, language().toStdString()));
}

// An index with no matching option falls back to the main solution, and the result is null only
// when there is neither. The pointer leads into the controller's state, so use it at once and do
// not keep it.
const AutofixSolution* AutofixPageModel::shownOption(int index) const {
  if (const AutofixSolution* s = controller_->option(index)) return s;
  const auto& state = controller_->state;
  return state && state->solution ? &*state->solution : nullptr;
}

// One matching city among the step's probes is enough, whatever that probe's result was. Without a
// server state, or without that step in it, the answer is false and the general wording is used.
bool AutofixPageModel::fromRussia() const {
  const auto& state = controller_->state;
  const models::AutofixStep* russia = state ? state->step(models::AutofixStepKey::russia) : nullptr;
  if (!russia) return false;
  for (const auto& probe : russia->cities)
    for (const char* name : {"moscow", "spb", "kazan", "novosibirsk", "ekaterinburg"})
      if (probe.name == name) return true;
  return false;
}

// Returns the shown option after device guidance has been applied, as a copy. No explicit choice
// means option 0. A returned value also proves that controller_->state is set, which
// solutionSection() relies on.
std::optional<AutofixSolution> AutofixPageModel::guided() const {
  const AutofixSolution* solution = shownOption(controller_->choice.value_or(0));
  if (!controller_->state || !solution) return std::nullopt;
  const auto& report = controller_->deviceReport;
  std::vector<models::AutofixProtocolOutcome> reported;
  // Outcomes reported for another account must not shape this one's advice, so the list stays
  // empty unless the account is still current.
  if (report && controller_->isCurrentAccount()) reported = report->protocols;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return services::autofixDeviceGuidance(
      *solution, reported, services::AutofixTrigger::of(controller_->serviceId()).protocols(),
      report ? report->currentProtocol : std::string(), now);
}

// --- What the page draws.

QVariantMap AutofixPageModel::view() const {
  // Everything below is read in one call without suspending, so the header, steps and body
  // describe the same phase.
  const AutofixPhase phase = controller_->phase();
  const auto& state = controller_->state;
  const Header h = header(phase, serviceLabel_, chosenIsLocal(controller_->chosen()));
  const bool isChecking = checking(phase);
  QVariantMap v;
  v["phase"] = QString::fromLatin1(autofixPhaseName(phase));
  v["header"] = QVariantMap{{"icon", h.icon},
                            {"accent", h.accent},
                            {"title", text("autofix_title")},
                            {"subtitle", h.subtitle},
                            {"status", h.status}};
  v["progress"] = progress(phase, state);
  // The full card while checking, without a server state, or when unfolded.
  const bool full = isChecking || !state || showSteps_;
  // Steps and summary are both filled whichever way this flag goes, so folding needs no other
  // data. For example, in the ready phase with a server state and showSteps_ false, it is false;
  // during checking it is true whatever the user folded.
  v["showSteps"] = full;
  v["steps"] = steps();
  // Folding is offered only where it would have an effect: while checking, or with no server
  // state, the full card is forced anyway.
  v["stepsHide"] = !isChecking && state.has_value();
  v["summary"] = summary();
  v["bodyKey"] = bodyKey(phase);
  v["body"] = body();
  // Describes what is on screen for reporting. Missing ids and a missing error become empty
  // strings, so the keys are present in every snapshot.
  QVariantMap impression{{"reason", QStringLiteral("autofix_") + autofixPhaseName(phase)},
                         {"severity", severity(phase)},
                         {"serviceId", q(controller_->serviceId())},
                         {"attemptId", q(controller_->attemptId.value_or(""))},
                         {"fixId", q(state ? state->fixId : std::string())},
                         {"noticeKey", q(controller_->error.value_or(""))}};
  v["notice"] = impression;
  return v;
}

QVariantList AutofixPageModel::steps() const {
  const AutofixPhase phase = controller_->phase();
  const auto& state = controller_->state;
  const bool isChecking = checking(phase);
  const bool preparing = phase == AutofixPhase::idle || phase == AutofixPhase::preparing;
  // In these three phases the list holds local rows only, with no server step after them.
  const bool server = phase != AutofixPhase::noInternet && phase != AutofixPhase::tunnelStuck &&
                      phase != AutofixPhase::forceStopping;
  const std::vector<LocalRow> local =
      localSteps(controller_->facts, preparing, state && state->nodeSettling);
  const std::vector<models::AutofixStepKey> keys =
      server ? shownKeys(state) : std::vector<models::AutofixStepKey>{};
  const auto shown = [&](models::AutofixStepKey key) {
    return stateOf(key, state, isChecking, preparing);
  };
  // The connector under a finished row is green once the next one started.
  const auto row = [](const QString& id, const QString& title, AutofixStepState s,
                      std::optional<AutofixStepState> next, bool last, QVariantList chips) {
    // A skipped or failed step counts as finished too, so its connector can turn green; only the
    // row's own colour tells how it ended.
    const bool finished = s == AutofixStepState::ok || s == AutofixStepState::warn ||
                          s == AutofixStepState::fail || s == AutofixStepState::skipped;
    QString tag;
    if (s == AutofixStepState::running) tag = text("autofix_step_running");
    if (s == AutofixStepState::skipped) tag = text("autofix_step_skipped");
    return QVariantMap{{"id", id},
                       {"title", title},
                       {"state", stateName(s)},
                       {"colour", stateColour(s)},
                       {"tag", tag},
                       {"last", last},
                       {"connectorDone", finished && next != AutofixStepState::pending},
                       {"chips", chips}};
  };
  QVariantList rows;
  // Every local row is given this state as its next one, not the state of the local row below it.
  // Finished local rows therefore turn their connectors green together, once the first server step
  // leaves pending.
  const std::optional<AutofixStepState> firstServer =
      keys.empty() ? std::nullopt : std::optional(shown(keys.front()));
  for (size_t i = 0; i < local.size(); ++i)
    rows.push_back(row(QStringLiteral("autofix-local-") + q(local[i].id), local[i].title,
                       local[i].state, firstServer, keys.empty() && i + 1 == local.size(), {}));
  for (size_t i = 0; i < keys.size(); ++i) {
    // The server may not have reported this step yet. The row is still drawn, with its title and
    // state but without chips.
    const models::AutofixStep* step = state ? state->step(keys[i]) : nullptr;
    QVariantList chips;
    if (step)
      for (const Chip& chip : stepChips(*step, serviceLabel_))
        chips.push_back(QVariantMap{{"label", chip.label}, {"ok", chip.ok}});
    const bool last = i + 1 == keys.size();
    rows.push_back(row(QStringLiteral("autofix-step-") + models::autofixStepKeyName(keys[i]),
                       stepTitle(keys[i], step), shown(keys[i]),
                       last ? std::nullopt : std::optional(shown(keys[i + 1])), last, chips));
  }
  return rows;
}

// The folded form of steps(): a network column when the local facts yield a state for it, then one
// column for each server step shown.
QVariantList AutofixPageModel::summary() const {
  const auto& state = controller_->state;
  const auto& facts = controller_->facts;
  QVariantList columns;
  const auto column = [](AutofixStepState s, const QString& label) {
    return QVariantMap{{"state", stateName(s)}, {"colour", stateColour(s)}, {"label", label}};
  };
  if (facts)
    if (const auto local = summaryLocal(facts, "direct"))
      columns.push_back(column(*local, text("autofix_short_network")));
  for (const auto key : shownKeys(state))
    columns.push_back(column(summaryState(key, state, facts), stepShort(key)));
  return columns;
}

// Chooses between the solution card and a plain notice by phase. Phases not named here, such as
// failed or done, get a notice.
QVariantMap AutofixPageModel::body() const {
  const AutofixPhase phase = controller_->phase();
  switch (phase) {
    case AutofixPhase::ready:
    case AutofixPhase::applying:
    case AutofixPhase::checkout: return solutionSection();
    case AutofixPhase::reconnecting:
    case AutofixPhase::notHelped: {
      const auto& state = controller_->state;
      // Waiting for a settling node, or reconnecting with nothing chosen, has no solution to show
      // progress for. The settling texts in noticeBody() cover both cases.
      if ((state && state->nodeSettling) || !controller_->chosen()) return noticeBody();
      return solutionSection();
    }
    default: return noticeBody();
  }
}

QVariantMap AutofixPageModel::noticeBody() const {
  const AutofixPhase phase = controller_->phase();
  const auto& state = controller_->state;
  const auto& facts = controller_->facts;
  const QString retry = QStringLiteral("autofix-retry");
  switch (phase) {
    case AutofixPhase::tunnelStuck:
      // Until a stop has failed, the button offers to stop the stuck reconnect. After a failure it
      // starts the whole run again under the same notice key.
      if (!controller_->stopFailed)
        return notice("sync_problem", kAmber, text("autofix_stuck_title"),
                      text("autofix_stuck_text_unknown"),
                      {primary(text("autofix_stuck_button"), "stopReconnect",
                               "autofix-stop-reconnect"),
                       ask()},
                      "autofix-tunnel-stuck");
      return notice("sync_problem", kAmber, text("autofix_stuck_title"),
                    text("autofix_stuck_stop_failed"),
                    {primary(text("autofix_retry"), "start", retry), ask()},
                    "autofix-tunnel-stuck");
    case AutofixPhase::forceStopping:
      return line(text("autofix_stuck_stopping"), "autofix-force-stopping");
    case AutofixPhase::noInternet:
      return notice("wifi_off", kAmber, text("autofix_no_internet_title"),
                    text("autofix_no_internet_text"), {primary(text("autofix_retry"), "start", retry)},
                    "autofix-no-internet");
    case AutofixPhase::idle:
    case AutofixPhase::preparing:
    case AutofixPhase::starting:
    case AutofixPhase::checking:
      // The direct wording appears while preparing, or when the facts say the VPN was connected
      // before the check. Facts may still be absent this early, hence the null test.
      return line(text(phase == AutofixPhase::preparing || (facts && facts->wasConnected)
                           ? "autofix_checking_hint_direct"
                           : "autofix_checking_hint"));
    case AutofixPhase::reconnecting:
      return notice("hourglass_top", kBlue, text("autofix_settling_title"),
                    text("autofix_settling_waiting"), {}, "autofix-settling-waiting");
    case AutofixPhase::notHelped:
      return notice("hourglass_bottom", kAmber, text("autofix_settling_late_title"),
                    text("autofix_settling_late_text"),
                    {primary(text("autofix_settling_connect"), "connect"), ask()},
                    "autofix-settling-late");
    case AutofixPhase::unconfirmed:
      return notice("help_outline", kAmber, text("autofix_unconfirmed_title"),
                    text("autofix_unconfirmed_text"),
                    {primary(text("autofix_verify_button"), "connect"), ask()},
                    "autofix-unconfirmed");
    case AutofixPhase::failed: {
      const std::string code = controller_->error.value_or("");
      QVariantList actions;
      // Retry is left out for these two codes. A too-often failure gives the connection check
      // button plus the ask button, an unavailable one gives the ask button alone, and any other
      // code, or none, gives retry plus ask.
      if (code != "autofix_unavailable" && code != "autofix_too_often")
        actions.push_back(primary(text("autofix_retry"), "start", retry));
      if (code == "autofix_too_often") {
        // Once the user has tapped the check, a passive restoring row takes the button's place,
        // since openCheck() waits for the VPN restore before it leaves.
        if (leavingForCheck_)
          actions.push_back(QVariantMap{{"type", "restoring"},
                                        {"label", text("autofix_restoring_vpn")},
                                        {"key", "autofix-too-often-restoring"}});
        else
          actions.push_back(primary(text("connection_check"), "openCheck",
                                    "autofix-too-often-connection-check"));
      }
      actions.push_back(ask());
      return notice("error_outline", kAmber, text("autofix_failed_title"),
                    failureText(controller_->error, controller_->errorDetails, facts), actions);
    }
    case AutofixPhase::done: {
      QVariantMap done = notice("check_circle", kGreen, text("autofix_done_title"),
                                text("autofix_done_text"),
                                {primary(text("autofix_done_button"), "close", "autofix-close")},
                                "autofix-done");
      // The detail line names the fix that worked. It is absent when the run ended without a
      // chosen option.
      if (const AutofixSolution* chosen = controller_->chosen())
        done["detail"] = QVariantMap{
            {"icon", kindIcon(chosen->kind)},
            {"text", kindTitle(*chosen, [this](const AutofixPlace& p) { return placeName(p); })}};
      return done;
    }
    default: break;
  }
  // No solution: all fine, a settling node, or escalated / none.
  if (phase == AutofixPhase::noSolution && state && state->allOk)
    return notice("check_circle", kGreen, text("autofix_all_ok_title"),
                  text(facts && facts->tunnelInternet == true ? "autofix_all_ok_text"
                                                              : "autofix_all_ok_text_off"),
                  {primary(text("autofix_done_button"), "close", "autofix-close"), ask()},
                  "autofix-all-ok");
  if (phase == AutofixPhase::noSolution && state && state->nodeSettling)
    return notice("hourglass_top", kBlue, text("autofix_settling_title"),
                  text("autofix_settling_text"),
                  {primary(text("autofix_settling_connect"), "connect",
                           "autofix-connect-when-ready")});
  const bool escalated = state && state->escalated;
  return notice("support_agent", kBlue,
                text(escalated ? "autofix_escalated_title" : "autofix_no_solution_title"),
                text(escalated ? "autofix_escalated_text" : "autofix_no_solution_text"),
                {primary(text("autofix_verify_button"), "connect"), ask()});
}

// Optional entries such as place, route and price are set only when the solution has the data, so
// a reader of the card must test for each key.
QVariantMap AutofixPageModel::solutionCard(const AutofixSolution& s) const {
  const PlaceNamer names = [this](const AutofixPlace& p) { return placeName(p); };
  const bool russia = fromRussia();
  QVariantMap card;
  card["key"] = QStringLiteral("autofix-solution-") + models::autofixKindWire(s.kind);
  card["badge"] = text(s.kind == AutofixKind::device || s.reason == AutofixReason::verifyConnection
                           ? "autofix_action_needed"
                           : "autofix_ready_label")
                      .toUpper();
  card["icon"] = kindIcon(s.kind);
  card["title"] = kindTitle(s, names);
  card["whyHeading"] = s.kind == AutofixKind::splitBuy ? text("autofix_split_why") : QString();
  if (s.kind == AutofixKind::changeIp && s.target) {
    QVariantMap place{{"country", q(s.target->country)}, {"name", placeName(*s.target)}};
    // The round-trip time is left out when it was not measured, rather than shown as zero.
    if (s.target->rttMs)
      place["rtt"] = text("autofix_rtt_short", {QString::number(*s.target->rttMs)});
    card["place"] = place;
  }
  card["paragraphs"] = kindBody(s, names, russia);
  // The route drawing needs both ends. A split solution that has only an entry or only an exit
  // still gets its card, without the route.
  if ((s.kind == AutofixKind::splitExisting || s.kind == AutofixKind::splitBuy) && s.entry &&
      s.exit)
    card["route"] = QVariantMap{
        {"entryCountry", q(s.entry->country)}, {"entryName", placeName(*s.entry)},
        {"exitCountry", q(s.exit->country)},   {"exitName", placeName(*s.exit)},
        {"you", text("autofix_route_you")},    {"entry", text("autofix_route_entry")},
        {"exit", text("autofix_route_exit")},  {"internet", text("autofix_route_internet")}};
  QStringList tested;
  // Codes for which testedLabel() gives no text are dropped, so the list can be shorter than what
  // the server sent, or empty.
  for (const auto& code : s.tested)
    if (auto label = testedLabel(code, s, russia)) tested << *label;
  card["tested"] = tested;
  card["testedTitle"] = text("autofix_tested_title");
  if (const auto line = priceLine(s, language()))
    card["price"] = QVariantMap{{"text", line->text}, {"buy", line->buy}};
  return card;
}

QVariantMap AutofixPageModel::solutionSection() const {
  const AutofixPhase phase = controller_->phase();
  const auto& state = controller_->state;
  const int i = controller_->choice.value_or(0);
  // The guided copy feeds the card and buttons, while the other options below come straight from
  // the controller's state.
  const std::optional<AutofixSolution> solution = guided();
  if (!solution) {
    const bool escalated = state && state->escalated;
    return notice("support_agent", kBlue,
                  text(escalated ? "autofix_escalated_title" : "autofix_no_solution_title"),
                  text(escalated ? "autofix_escalated_text" : "autofix_no_solution_text"),
                  {primary(text("autofix_verify_button"), "connect"), ask()});
  }
  const PlaceNamer names = [this](const AutofixPlace& p) { return placeName(p); };
  // The other options by the server's numbering, leaving out the one shown.
  std::vector<std::pair<int, const AutofixSolution*>> options;
  // Option 0 is the main solution and option k + 1 is alternatives[k]. With choice 2 and three
  // alternatives, the list becomes 0, 1 and 3. These numbers go back through act() to apply(), so
  // they must not be renumbered. Reading state is fine here because guided() returned a value.
  if (state->solution && i != 0) options.emplace_back(0, &*state->solution);
  for (size_t k = 0; k < state->alternatives.size(); ++k)
    if (int(k) + 1 != i) options.emplace_back(int(k) + 1, &state->alternatives[k]);
  std::optional<std::pair<int, const AutofixSolution*>> recommended;
  for (auto it = options.begin(); it != options.end(); ++it)
    if (it->second->recommended) {
      // Copied out before the erase, which invalidates the iterator; the loop must stop right
      // after. Only the first recommended option is lifted out, and a further one stays among the
      // ordinary alternatives.
      recommended = *it;
      options.erase(it);
      break;
    }

  QVariantMap section{{"kind", "solution"}, {"card", solutionCard(*solution)}};
  if (phase == AutofixPhase::ready) {
    QVariantList actions;
    // A device fix is something the user does, so it gets no apply button: an app-location problem
    // leads to the applications, and other device fixes lead to another connection attempt. Other
    // kinds are applied by their index.
    if (solution->kind == AutofixKind::device && solution->reason == AutofixReason::deviceAppLocation)
      actions.push_back(primary(text("autofix_open_applications"), "openApplications",
                                "autofix-open-applications", i));
    else if (solution->kind == AutofixKind::device)
      actions.push_back(primary(text("autofix_verify_button"), "connect", "autofix-check-again"));
    else
      actions.push_back(primary(applyLabel(*solution), "apply", "autofix-apply", i));
    // Tested after the recommended option was taken out, so when that was the only other option
    // this button does not appear.
    if (!options.empty())
      actions.push_back(quiet(showAlternatives_ ? "expand_less" : "tune",
                              text("autofix_other_options"), "alternatives",
                              "autofix-alternatives"));
    actions.push_back(ask());
    section["actions"] = actions;
  } else if (phase == AutofixPhase::checkout) {
    section["outcome"] = QVariantMap{
        {"icon", "shopping_bag"},
        {"color", kBlue},
        {"title", text("autofix_checkout_title")},
        {"text", text("autofix_checkout_text")},
        {"actions", QVariantList{primary(text("autofix_verify_button"), "connect",
                                         "autofix-checkout-verify"),
                                 quiet("back", text("autofix_done_button"), "close")}}};
  } else if (phase == AutofixPhase::notHelped) {
    // An empty error does not equal the code, so the general not-helped text is used then.
    const bool timeout = controller_->error == std::optional<std::string>("reconnect_timeout");
    section["outcome"] = QVariantMap{
        {"icon", "priority_high"},
        {"color", kAmber},
        {"title", text("autofix_not_helped_title")},
        {"text", text(timeout ? "autofix_reconnect_timeout_text" : "autofix_not_helped_text")},
        {"actions", QVariantList{primary(text("autofix_retry"), "start", "autofix-retry"),
                                 quiet("chat_bubble", text("autofix_ask_qel"), "askQel")}}};
  } else {
    // Reached while applying or reconnecting. Rows before the current one are done and rows after
    // it wait: with current 1, the three states are ok, running and pending.
    const int current = applyCurrentRow(phase);
    QVariantList rows;
    const char* keys[] = {"autofix_applying", "autofix_reconnecting", "autofix_traffic_flows"};
    for (int r = 0; r < 3; ++r) {
      const AutofixStepState s = r < current    ? AutofixStepState::ok
                                 : r == current ? AutofixStepState::running
                                                : AutofixStepState::pending;
      rows.push_back(QVariantMap{{"text", text(keys[r])},
                                 {"state", stateName(s)},
                                 {"colour", stateColour(s)},
                                 {"current", r == current},
                                 {"after", r > current}});
    }
    section["progressRows"] = rows;
  }
  // The recommended card appears only where a different option may still be picked, not while a
  // fix is being applied or a checkout is open.
  const bool offered = phase == AutofixPhase::ready || phase == AutofixPhase::notHelped;
  const bool russia = fromRussia();
  if (recommended && offered) {
    const AutofixSolution& r = *recommended->second;
    QVariantMap card{{"index", recommended->first},
                     {"key", QStringLiteral("autofix-recommended-%1").arg(recommended->first)},
                     {"badge", text("autofix_recommended_badge").toUpper()},
                     {"icon", kindIcon(r.kind)},
                     {"title", kindTitle(r, names)},
                     {"why", text(russia ? "autofix_split_why_ru" : "autofix_split_why")},
                     {"choose", text("autofix_choose")}};
    if (r.kind == AutofixKind::splitBuy && r.purchase)
      if (const auto line = priceLine(r, language())) card["price"] = line->text;
    section["recommended"] = card;
  }
  QVariantList alternatives;
  // While ready, the list follows the user's toggle. After a fix has not helped, it is shown
  // unfolded whatever the toggle says.
  if ((showAlternatives_ && phase == AutofixPhase::ready) || phase == AutofixPhase::notHelped)
    for (const auto& [index, s] : options)
      alternatives.push_back(QVariantMap{{"index", index},
                                         {"key", QStringLiteral("autofix-alt-%1").arg(index)},
                                         {"icon", kindIcon(s->kind)},
                                         {"title", kindTitle(*s, names)},
                                         {"short", kindShort(*s)},
                                         {"choose", text("autofix_choose")}});
  section["alternatives"] = alternatives;
  return section;
}

// --- Taps.

void AutofixPageModel::act(const QString& action, int index) {
  // A tap can still arrive after the page was closed; it must not start work on a disposed
  // controller.
  if (closed_) return;
  AutofixController& c = *controller_;
  if (action == "start") {
    // Controller tasks are detached, so act() returns without waiting. Their progress comes back
    // through the listener and a new view().
    async::detach(c.start());
  } else if (action == "apply") {
    async::detach(c.apply(index));
  } else if (action == "connect") {
    async::detach(c.connectWhenReady());
  } else if (action == "stopReconnect") {
    async::detach(c.stopAndReconnect());
  } else if (action == "close") {
    // Only asks the host to close. The teardown itself is in closed().
    if (hosts_.close) hosts_.close();
  } else if (action == "askQel") {
    askQel();
  } else if (action == "openCheck") {
    openCheck();
  } else if (action == "alternatives") {
    showAlternatives_ = !showAlternatives_;
    // Recorded on unfolding only, so opening and folding the list counts once.
    if (showAlternatives_) c.event("autofix_alternatives_opened");
    Q_EMIT changed();
  } else if (action == "expandSteps") {
    showSteps_ = true;
    Q_EMIT changed();
  } else if (action == "hideSteps") {
    showSteps_ = false;
    Q_EMIT changed();
  } else if (action == "recommended") {
    // The kind is looked up before apply() starts, so the event describes the option that was
    // tapped. An index without an option sends the event with no kind.
    const AutofixSolution* s = c.option(index);
    c.event("autofix_recommended_chosen", models::Json::object(),
            s ? std::optional(s->kind) : std::nullopt);
    async::detach(c.apply(index));
  } else if (action == "alternative") {
    // Folded before applying, so the list is not still open if the run returns to the ready phase.
    showAlternatives_ = false;
    Q_EMIT changed();
    async::detach(c.apply(index));
  } else if (action == "openApplications") {
    const AutofixSolution* s = shownOption(index);
    c.event("autofix_apply_clicked", {{"choice", index}, {"action", "open_applications"}},
            s ? std::optional(s->kind) : std::nullopt);
  }
}

void AutofixPageModel::askQel() {
  const AutofixSolution* chosen = controller_->chosen();
  controller_->event("autofix_ask_qel", models::Json::object(),
                     chosen ? std::optional(chosen->kind) : std::nullopt);
  const auto& state = controller_->state;
  // The draft quotes the fix id when the server gave one; with no state or an empty id, the
  // general help prompt is used.
  const QString draft = state && !state->fixId.empty()
                            ? text("autofix_qel_draft", {q(state->fixId)})
                            : text("qel_prompt_help");
  if (hosts_.close) hosts_.close();
  if (hosts_.askQel) hosts_.askQel(draft);
}

void AutofixPageModel::openCheck() {
  // The flag is not cleared in this code, so repeated taps while the restore runs cannot open the
  // check twice.
  if (leavingForCheck_) return;
  leavingForCheck_ = true;
  Q_EMIT changed();
  controller_->event("autofix_network_checked", {{"step", "too_often_connection_check"}});
  // The lambda captures nothing and takes its data as parameters, because those are copied into
  // the coroutine and outlive the lambda object. The shared controller stays alive across the
  // wait; the raw self does not, so it comes with the life flag.
  auto run = [](AutofixPageModel* self, std::weak_ptr<bool> life,
                std::shared_ptr<AutofixController> controller) -> async::Task<> {
    try {
      co_await controller->restoreIfNeeded();
    } catch (const std::exception&) {
      // The check opens all the same.
    }
    // The page may have been destroyed during the wait, so self is not touched until the flag has
    // been checked.
    const auto alive = life.lock();
    if (!alive || !*alive) co_return;
    // Copied because close() may destroy the page. The coroutine's own copy keeps
    // openConnectionCheck callable afterwards, and closing first means the check opens after this
    // page has been asked to go.
    const Hosts hosts = self->hosts_;
    if (hosts.close) hosts.close();
    if (hosts.openConnectionCheck) hosts.openConnectionCheck();
  };
  async::detach(run(this, life_, controller_));
}

}  // namespace tolvan::app
