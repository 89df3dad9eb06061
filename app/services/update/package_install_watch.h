#pragma once

// Where a release is a Debian package, the service installs it in a helper
// of its own and no script closes the user's window: the window watches the
// install itself. It asks the service how the install went (the service
// restarts on the way and answers again afterwards) and whether its own
// program file was replaced, and once the package is in it starts the new
// program in its place; a failed install is reported in the tool's words.

#include <QString>
#include <memory>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::services {

struct PackageInstallReport {
  // `unknown`: the service answers but holds no outcome (one that lost it,
  // or an older one without the question).
  enum class State { unknown, running, installed, failed };
  State state = State::unknown;
  QString words;  // the package tool's words about a failure
};

// What the window can see of a package install, and its own restart.
class PackageInstallSystem {
 public:
  virtual ~PackageInstallSystem() = default;
  // The service's report; none while no service answers.
  virtual async::Task<std::optional<PackageInstallReport>> report() = 0;
  // Whether the program file this process was started from now holds another program.
  virtual async::Task<bool> programReplaced() = 0;
  // Ends this window cleanly and starts the installed program in its place,
  // with the same arguments.
  virtual async::Task<> relaunch() = 0;
};

enum class PackageWatchStep { wait, relaunch, failed };

// The next step of the watch, from one look at the service and the program file.
PackageWatchStep nextPackageWatchStep(const std::optional<PackageInstallReport>& report, bool programReplaced);

// The service's "installerStatus" and the window's "app.tolvanvpn/program" channel.
class IoPackageInstallSystem : public PackageInstallSystem {
 public:
  static constexpr const char* kProgramChannel = "app.tolvanvpn/program";
  async::Task<std::optional<PackageInstallReport>> report() override;
  async::Task<bool> programReplaced() override;
  async::Task<> relaunch() override;
};

}  // namespace tolvan::services
