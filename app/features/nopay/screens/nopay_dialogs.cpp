/*
 * Asks the test's yes-or-no questions, shows its snackbars and logs both through NopayUiEvents.
 * The two stop questions share confirm(); permission() and sysext() build their own dialogs,
 * because these have a button that opens a system page while the dialog stays up. The dialog
 * methods are coroutines that suspend until the dialog closes and then log the outcome, so the
 * events object must live that long. The snackbar methods choose a kind, a text and a duration and
 * leave the rest to show().
 */
#include "app/features/nopay/screens/nopay_dialogs.h"

#include <QQuickWindow>
#include <memory>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::nopay {

namespace {

const QString kDialog = QStringLiteral("nopay/NopayDialog.qml");

// A button carries either a result or an action word. The ones that open a system page pass an
// empty result and an action; the others pass a bool and leave the action empty.
QVariantMap button(const QString& label, const QString& key, const QVariant& result,
                   bool filled = false, const QString& action = {}) {
  return {{"label", label}, {"key", key}, {"result", result}, {"filled", filled},
          {"action", action}};
}

// The texts are taken by value because the coroutine frame keeps copies; references to a caller's
// temporaries could dangle after the wait. The title, text and action are translation keys, not
// finished texts.
async::Task<bool> confirm(QQuickItem* context, NopayUiEvents& events, NpSheet sheet,
                          QString title, QString text, QString action, QString key) {
  events.sheetOpened(sheet);
  // The element names grow from the key: "nopay-stop-vpn-confirm" gives
  // "nopay-stop-vpn-confirm-dialog" for the dialog and "nopay-stop-vpn-confirm-cancel" for cancel,
  // while the confirming button has the bare key.
  auto shown = app::showKitDialog(
      context, kDialog,
      {{"dialogKey", key + "-dialog"},
       {"title", npTr(title)},
       {"text", npTr(text)},
       {"buttons", QVariantList{button(app::tr("cancel"), key + "-cancel", false),
                                button(npTr(action), key, true, true)}}});
  const std::optional<bool> result = co_await shown;
  const bool confirmed = result.value_or(false);
  events.sheetClosed(sheet, confirmed ? QStringLiteral("confirm") : QStringLiteral("cancel"));
  co_return confirmed;
}

// Owns a copy of the opener, since openPage() returns while the page may still be opening. The
// opener's bool is dropped, so a page that answers false looks the same to the user as one that
// threw.
async::Task<> openQuietly(std::function<async::Task<bool>()> opener) {
  try {
    // Called inside the try, so an exception from the call itself is caught as well as one from
    // the awaited task.
    auto opened = opener();
    (void)co_await opened;
  } catch (const std::exception&) {
    // A system page that cannot open changes nothing.
  }
}

// Runs detached so that the button's handler returns at once. An empty opener is skipped.
void openPage(const std::function<async::Task<bool>()>& opener) {
  if (opener) async::detach(openQuietly(opener));
}

}  // namespace

async::Task<bool> nopayNoSystemPage() {
  co_return false;
}

QString nopaySysextCode(NopaySysextIssue issue) {
  // Whatever is not approval counts as location, so a further issue would need its own branch
  // here.
  return issue == NopaySysextIssue::approval ? QStringLiteral("sysext_approval")
                                             : QStringLiteral("sysext_location");
}

// Asks and reports the answer, no more; stopping the test is left to the caller.
async::Task<bool> NopayDialogs::stopVpn(QQuickItem* context, NopayUiEvents& events) {
  auto asked = confirm(context, events, NpSheet::stopDialog, "stop_vpn_title", "stop_vpn_text",
                       "stop_vpn_action", "nopay-stop-vpn-confirm");
  co_return co_await asked;
}

async::Task<bool> NopayDialogs::stopPick(QQuickItem* context, NopayUiEvents& events) {
  auto asked = confirm(context, events, NpSheet::stopPickDialog, "stop_pick_title",
                       "stop_pick_text", "stop_pick_action", "nopay-stop-pick-confirm");
  co_return co_await asked;
}

// The events come in a fixed order under one place and code: "dialog_shown", then "open_settings"
// for each press of that button, then "retry" or "close" at the end.
async::Task<bool> NopayDialogs::permission(QQuickItem* context, NopayUiEvents& events) {
  const QString where = QStringLiteral("permission"), code = QStringLiteral("os_denied");
  events.error(where, code, QStringLiteral("dialog_shown"));
  // The dialog gets a bare pointer to this object. The unique_ptr in the coroutine frame keeps it
  // alive across the wait below, so it must not be moved into a narrower scope. The action word is
  // ignored because one button alone uses it.
  auto actions = std::make_unique<NopayDialogActions>([&events, where, code](const QString&) {
    events.error(where, code, QStringLiteral("open_settings"));
    // Read at the press, not when the dialog is built, so a replaced opener takes effect at once.
    openPage(NopaySystemPages::openVpnPermissionSettings);
  });
  auto shown = app::showKitDialog(
      context, kDialog,
      {{"dialogKey", "nopay-permission-dialog"},
       {"title", npTr("perm_title")},
       {"text", npTr("perm_text")},
       {"actions", QVariant::fromValue<QObject*>(actions.get())},
       {"buttons",
        QVariantList{button(npTr("perm_open_settings"), "nopay-perm-open-settings", {}, false,
                            "open_settings"),
                     button(app::tr("cancel"), "nopay-perm-close", false),
                     button(npTr("perm_allow"), "nopay-perm-retry", true, true)}}});
  const std::optional<bool> answer = co_await shown;
  const bool retry = answer.value_or(false);
  events.error(where, code, retry ? QStringLiteral("retry") : QStringLiteral("close"));
  co_return retry;
}

async::Task<bool> NopayDialogs::sysext(QQuickItem* context, NopayUiEvents& events,
                                       NopaySysextIssue issue) {
  const QString where = QStringLiteral("sysext"), code = nopaySysextCode(issue);
  const bool approval = issue == NopaySysextIssue::approval;
  events.error(where, code, QStringLiteral("shown"));
  // The same word is the button's action and the logged outcome, which keeps the two in step.
  const QString opened = approval ? QStringLiteral("open_settings")
                                  : QStringLiteral("open_applications");
  auto actions =
      std::make_unique<NopayDialogActions>([&events, where, code, opened, approval](const QString&) {
        events.error(where, code, opened);
        openPage(approval ? NopaySystemPages::openSysextSettings
                          : NopaySystemPages::openApplicationsFolder);
      });
  const QVariantMap open = button(npTr("sysext_open_settings"),
                                  approval ? QStringLiteral("nopay-sysext-open-settings")
                                           : QStringLiteral("nopay-sysext-open-applications"),
                                  {}, false, opened);
  // Retrying makes sense for approval alone: its button answers true, while the location dialog's
  // button just closes with false.
  const QVariantMap close = approval ? button(npTr("sysext_retry"), "nopay-sysext-retry", true, true)
                                     : button(npTr("sysext_ok"), "nopay-sysext-ok", false, true);
  // The code already starts with "sysext", so the approval dialog's key is
  // "nopay-sysext-sysext_approval". Element lookups need that doubled form.
  auto shown = app::showKitDialog(
      context, kDialog,
      {{"dialogKey", "nopay-sysext-" + code},
       {"title", npTr(approval ? "sysext_approval_title" : "sysext_location_title")},
       {"text", npTr(approval ? "sysext_approval_text" : "sysext_location_text")},
       {"actions", QVariant::fromValue<QObject*>(actions.get())},
       {"buttons", QVariantList{open, close}}});
  // The location dialog has no button that answers true; Escape or a tap
  // outside count as close as well.
  const std::optional<bool> answer = co_await shown;
  // The approval test holds the location result at false whatever its buttons answer.
  const bool retry = approval && answer.value_or(false);
  events.error(where, code, retry ? QStringLiteral("retry") : QStringLiteral("close"));
  co_return retry;
}

void NopaySnackbars::show(QQuickItem* context, NopayUiEvents& events, const QString& kind,
                          const QString& text, std::chrono::milliseconds duration) {
  // The host is the window's one snack bar; a window without it shows nothing.
  QQuickWindow* window = context ? context->window() : nullptr;
  // findChild searches by object name through all QObject descendants of the content item, so a
  // host outside that tree is not found and the message is dropped without an event.
  if (!window || !window->contentItem() ||
      !window->contentItem()->findChild<QObject*>(QStringLiteral("appSnackBar")))
    return;
  // The check above concerns this window, but the message goes to the shared SnackBars instance.
  // The duration is passed as whole milliseconds, 4000 or 7000 with the two constants.
  app::SnackBars::instance().showFor(text, "nopay-snackbar-" + kind, int(duration.count()));
  events.snackbar(kind);
}

void NopaySnackbars::keepFailed(QQuickItem* context, NopayUiEvents& events) {
  show(context, events, "keep_failed", npTr("snack_keep_failed"));
}

void NopaySnackbars::keepBusy(QQuickItem* context, NopayUiEvents& events) {
  show(context, events, "keep_busy", npTr("snack_keep_busy"));
}

void NopaySnackbars::restored(QQuickItem* context, NopayUiEvents& events, std::int64_t seconds) {
  show(context, events, "restored", npTr("snack_restored", {{"time", npCountdown(seconds)}}));
}

void NopaySnackbars::ownVpnEndsTest(QQuickItem* context, NopayUiEvents& events) {
  show(context, events, "own_vpn", npTr("snack_own_vpn"), kLong);
}

void NopaySnackbars::pairConnected(QQuickItem* context, NopayUiEvents& events, bool atHome) {
  show(context, events, "pair_connected", npTr(atHome ? "snack_pair" : "snack_pair_near"));
}

// Two choices give four texts. With wanted set to France, country Germany and atHome false, the
// text is "snack_entry_failed_other_near" with both names, shown for 7 seconds; without wanted it
// is "snack_entry_failed_near" with Germany alone, for 4 seconds. The logged kind is the same in
// all four cases.
void NopaySnackbars::pairFailedSingle(QQuickItem* context, NopayUiEvents& events,
                                      const QString& country, bool atHome,
                                      const std::optional<QString>& wanted) {
  const QString text =
      wanted ? npBcTr(atHome ? "snack_entry_failed_other" : "snack_entry_failed_other_near",
                      {{"wanted", *wanted}, {"country", country}})
             : npBcTr(atHome ? "snack_entry_failed" : "snack_entry_failed_near",
                      {{"country", country}});
  show(context, events, "pair_failed_single", text, wanted ? kLong : kShort);
}

// Both names are plain strings, country first and wanted second, so a swapped call would compile
// and tell the user the reverse.
void NopaySnackbars::exitChanged(QQuickItem* context, NopayUiEvents& events,
                                 const QString& country, const QString& wanted) {
  show(context, events, "exit_changed",
       npBcTr("snack_exit_changed", {{"wanted", wanted}, {"country", country}}), kLong);
}

void NopaySnackbars::permissionDenied(QQuickItem* context, NopayUiEvents& events) {
  show(context, events, "permission_denied", npTr("snack_permission"));
}

}  // namespace tolvan::nopay
