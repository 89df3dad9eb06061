#pragma once

// An engine for tests and the starts that make it: succeed, fail, or block
// until the start operation is cancelled.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/engine/engine.h"
#include "core/lifecycle/core_host.h"

namespace orvix::testing {

class TestEngine : public engine::Engine {
 public:
  void Stop() override { ++stops; }
  int State() const override { return stops > 0 ? 0 : (connected ? 2 : 1); }
  engine::Settings Settings() const override {
    engine::Settings s;
    s.Carriers = {"192.0.2.10", "2001:db8::10"};
    s.MTU = 1280;
    s.DNS = {"10.8.0.1"};
    s.LUID = 7;
    return s;
  }
  Error LastError() const override {
    std::lock_guard lock(mu);
    return lastError;
  }
  std::string QualityMetrics() const override { return R"({"live":true})"; }
  Error Renew(const std::string& envelope, const std::string&) override {
    std::lock_guard lock(mu);
    if (envelope == "bad") {
      return Error::New("orvix: renewed profile does not match the running tunnel");
    }
    renewed = envelope;
    return Error();
  }
  void SetFeatures(const std::string& f, bool v1) override {
    std::lock_guard lock(mu);
    features = f;
    forceV1 = v1;
  }
  Result<std::string> SetAppRoutes(const std::string& routes) override {
    std::lock_guard lock(mu);
    if (routes == "refuse") {
      return Result<std::string>::Fail(Error::New("invalid app route"));
    }
    if (routes.find("/throw") != std::string::npos) {
      throw std::runtime_error("app routes exploded");
    }
    appRoutes = routes;
    return Result<std::string>::Ok("installed");
  }
  std::string AppRoutesStatus() const override {
    return "apps=1 lookups=0 hinted=0 direct=0 fallback=0";
  }

  void SetRestartBinder(std::shared_ptr<engine::RestartBinder> b) override {
    std::lock_guard lock(mu);
    binder = std::move(b);
  }
  std::shared_ptr<engine::RestartBinder> restartBinder() const {
    std::lock_guard lock(mu);
    return binder;
  }

  std::string appRoutesSeen() const {
    std::lock_guard lock(mu);
    return appRoutes;
  }

  mutable std::mutex mu;
  std::atomic<int> stops{0};
  std::atomic<bool> connected{false};
  Error lastError;
  std::string renewed, features, appRoutes;
  std::shared_ptr<engine::RestartBinder> binder;
  bool forceV1 = false;
};

// How the next starts behave, shared with the test body.
struct TestStarts {
  enum class Mode { Succeed, Fail, Throw, BlockUntilCancelled, BlockThenSucceed };
  std::mutex mu;
  std::condition_variable changed;
  Mode mode = Mode::Succeed;
  int entered = 0;       // starts that have begun
  bool release = false;  // lets BlockThenSucceed return
  std::string lastFeatures;
  std::string lastAdapter;
  bool lastForceV1 = false;
  std::shared_ptr<TestEngine> lastEngine;

  void waitEntered(int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return entered >= n; });
  }

  lifecycle::EngineStarter starter() {
    return [this](tunnel::StartOperation& op, const lifecycle::ownedPayload& payload,
                  const std::string& features, bool forceV1) {
      using R = Result<lifecycle::EngineValue>;
      std::unique_lock lock(mu);
      ++entered;
      lastFeatures = features;
      lastForceV1 = forceV1;
      lastAdapter = payload.adapter;
      changed.notify_all();
      Mode m = mode;
      lock.unlock();
      if (m == Mode::Fail) {
        return R::Fail(Error::New("ORVIX profile rejected"));
      }
      if (m == Mode::Throw) {
        throw std::runtime_error("ORVIX local key unavailable");
      }
      if (m == Mode::BlockUntilCancelled) {
        op.context().Wait();
        return R::Fail(Error::Wrap("ORVIX start: context canceled", op.context().Err()));
      }
      if (m == Mode::BlockThenSucceed) {
        lock.lock();
        changed.wait(lock, [&] { return release; });
        lock.unlock();
      }
      auto engine = std::make_shared<TestEngine>();
      lock.lock();
      lastEngine = engine;
      return R::Ok(engine);
    };
  }
};

}  // namespace orvix::testing
