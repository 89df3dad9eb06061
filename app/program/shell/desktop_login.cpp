/*
 * Answers the app's questions about starting at login and switches the login entry on or off. The
 * launch arguments tell how this process was started, while the login item is asked on each call
 * whether the entry is enabled, so the two answers can differ.
 */
#include "app/program/shell/desktop_login.h"

#include <algorithm>

namespace tolvan::program {

using channels::EncodableMap;
using channels::EncodableValue;

bool LaunchedHidden(const std::vector<std::string>& launchArgs) {
  return std::find(launchArgs.begin(), launchArgs.end(), sys::LoginItem::kLoginArgument) !=
         launchArgs.end();
}

void HandleDesktopLoginCall(const channels::MethodCall& call,
                            std::unique_ptr<channels::MethodResult> result,
                            const DesktopLogin& login) {
  if (call.method == "supported") return result->success(true);
  if (call.method == "launchedAtLogin") {
    // An argument that merely contains the login argument counts here, while LaunchedHidden wants
    // one equal to it.
    const bool found =
        std::any_of(login.launchArgs.begin(), login.launchArgs.end(), [](const std::string& arg) {
          return arg.find(sys::LoginItem::kLoginArgument) != std::string::npos;
        });
    return result->success(found);
  }
  if (call.method == "enabled") return result->success(login.item.enabled(login.programPath));
  // Other method names end here, so all that follows deals with setEnabled alone.
  if (call.method != "setEnabled") return result->notImplemented();

  const auto* args = call.arguments.getIf<EncodableMap>();
  if (args == nullptr) return result->error("INVALID_ARGS", "Expected map arguments");
  const auto enabled = args->find(EncodableValue("enabled"));
  if (enabled == args->end()) return result->error("MISSING_ARGS", "enabled is required");
  const bool* value = enabled->second.getIf<bool>();
  if (value == nullptr) return result->error("INVALID_ARGS", "enabled must be a bool");
  std::string error;
  switch (login.item.setEnabled(*value, login.programPath, error)) {
    case sys::LoginItem::Change::done:
      break;
    case sys::LoginItem::Change::unsafeProgram:
      // The user is told why it was refused.
      return result->error("TASK_SCHEDULER_FAILED", error);
    // The app gets a fixed message here; the text in `error` is not passed on.
    case sys::LoginItem::Change::failed:
      return result->error("TASK_SCHEDULER_FAILED", "Could not update login startup task");
  }
  // True means that the change was made, not that the entry is on: switching it off answers true
  // as well.
  result->success(true);
}

}  // namespace tolvan::program
