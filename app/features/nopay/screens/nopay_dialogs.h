#pragma once

// The test's yes-or-no dialogs and its short outcome snackbars: every one
// looks the same, has a stable element name and logs the same UI events.

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

// The system pages the dialogs offer. This platform has none of them: each
// answers false, opening nothing. Tests replace them.
async::Task<bool> nopayNoSystemPage();
struct NopaySystemPages {
  static inline std::function<async::Task<bool>()> openVpnPermissionSettings = nopayNoSystemPage;
  static inline std::function<async::Task<bool>()> openSysextSettings = nopayNoSystemPage;
  static inline std::function<async::Task<bool>()> openApplicationsFolder = nopayNoSystemPage;
};

// The buttons of a dialog that act without closing it (open a system page):
// the dialog calls `run` with the button's action.
class NopayDialogActions : public QObject {
  Q_OBJECT
 public:
  explicit NopayDialogActions(std::function<void(const QString&)> run) : run_(std::move(run)) {}
  Q_INVOKABLE void run(const QString& action) { run_(action); }

 private:
  std::function<void(const QString&)> run_;
};

// "sysext_approval" or "sysext_location".
QString nopaySysextCode(NopaySysextIssue issue);

class NopayDialogs {
 public:
  // True only when the user confirmed; any other close counts as cancel.
  static async::Task<bool> stopVpn(QQuickItem* context, NopayUiEvents& events);
  static async::Task<bool> stopPick(QQuickItem* context, NopayUiEvents& events);
  // True when the user wants to try the start again.
  static async::Task<bool> permission(QQuickItem* context, NopayUiEvents& events);
  static async::Task<bool> sysext(QQuickItem* context, NopayUiEvents& events,
                                  NopaySysextIssue issue);
};

class NopaySnackbars {
 public:
  static constexpr std::chrono::milliseconds kShort{4000};
  static constexpr std::chrono::milliseconds kLong{7000};

  static void keepFailed(QQuickItem* context, NopayUiEvents& events);
  static void keepBusy(QQuickItem* context, NopayUiEvents& events);
  static void restored(QQuickItem* context, NopayUiEvents& events, std::int64_t seconds);
  static void pairConnected(QQuickItem* context, NopayUiEvents& events, bool atHome);
  static void pairFailedSingle(QQuickItem* context, NopayUiEvents& events, const QString& country,
                               bool atHome, const std::optional<QString>& wanted);
  static void exitChanged(QQuickItem* context, NopayUiEvents& events, const QString& country,
                          const QString& wanted);
  static void permissionDenied(QQuickItem* context, NopayUiEvents& events);
  // The running test was stopped because the signed-in account has a VPN of its own.
  static void ownVpnEndsTest(QQuickItem* context, NopayUiEvents& events);
  // Shows `text` as "nopay-snackbar-<kind>" when the context's window has a
  // snackbar host, and only then logs it.
  static void show(QQuickItem* context, NopayUiEvents& events, const QString& kind,
                   const QString& text, std::chrono::milliseconds duration = kShort);
};

}  // namespace tolvan::nopay
