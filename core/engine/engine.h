#pragma once

// The engine: one running tunnel on one adapter, with its packet pump and
// supervisor. This is what the host and the exports see of it; the tunnel
// engine itself implements it.

#include <memory>
#include <string>

#include "common/error/error.h"
#include "core/engine/settings.h"

namespace orvix::tunnel {
class StartOperation;
}

namespace orvix::engine {

// Told about every restart (the block notice implements it).
class RestartBinder {
 public:
  virtual ~RestartBinder() = default;
  virtual void PrepareRestart(tunnel::StartOperation& operation, const std::string& envelope) = 0;
  virtual void RestartStarted(tunnel::StartOperation& operation) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Stops the engine; may be called more than once and from any thread.
  virtual void Stop() = 0;
  // 0 once stopped, 2 while a tunnel with a carrier is up, else 1.
  virtual int State() const = 0;
  virtual engine::Settings Settings() const = 0;
  // The last error worth reporting, or none.
  virtual Error LastError() const = 0;
  // The quality document with the current tunnel as its source.
  virtual std::string QualityMetrics() const = 0;
  // Profile and grant for the next restart; the running tunnel keeps its own.
  virtual Error Renew(const std::string& envelope, const std::string& roots) = 0;
  virtual void SetFeatures(const std::string& features, bool forceV1) = 0;
  // (status, error): "cleared", "installed…" or "stored (no tunnel yet)".
  virtual Result<std::string> SetAppRoutes(const std::string& routes) = 0;
  virtual std::string AppRoutesStatus() const = 0;
  // Who hears of the restarts from now on; null for nobody.
  virtual void SetRestartBinder(std::shared_ptr<RestartBinder> binder) = 0;
};

// Starts an engine for `operation`: reads the profile's settings, creates
// the adapter and starts the tunnel. Blocks for the whole start; cancelling
// the operation ends it.
Result<std::shared_ptr<Engine>> StartWithFeatures(tunnel::StartOperation& operation,
                                                  const std::string& envelope,
                                                  const std::string& seedB64,
                                                  const std::string& roots,
                                                  const std::string& adapterName,
                                                  const std::string& features, bool forceV1);

}  // namespace orvix::engine
