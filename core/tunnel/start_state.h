#pragma once

// The process-wide state every tunnel start writes and the status and
// feature replies read. Each item is read and written atomically on its own;
// no lock covers them as a group, and the last writer wins.

#include <atomic>
#include <memory>
#include <string>

namespace orvix::tunnel {

// What the status replies read of the carrier plan in force.
class carrierPlanView {
 public:
  virtual ~carrierPlanView() = default;
  // "v4" for a plan that is not dual-stack, else its family-health text.
  virtual std::string families() const = 0;
};

class startState {
 public:
  static startState& Process();

  // Empty when the grant was accepted, else why it was not.
  std::string featureError() const { return load(featureError_); }
  void setFeatureError(std::string text) { store(featureError_, std::move(text)); }
  // "auto", "u1", "u2", or empty when the grant holds no "v2".
  std::string currentMode() const { return load(currentMode_); }
  void setCurrentMode(std::string mode) { store(currentMode_, std::move(mode)); }
  // Why protocol v2 is not in use; empty while it may be.
  std::string orvix2Fallback() const { return load(orvix2Fallback_); }
  void setOrvix2Fallback(std::string text) { store(orvix2Fallback_, std::move(text)); }
  std::shared_ptr<const carrierPlanView> currentPlan() const { return currentPlan_.load(); }
  void setCurrentPlan(std::shared_ptr<const carrierPlanView> plan) {
    currentPlan_.store(std::move(plan));
  }
  bool hybridBulkLearn() const { return hybridBulkLearn_.load(); }
  void setHybridBulkLearn(bool on) { hybridBulkLearn_.store(on); }
  bool pipelinedAuthRequested() const { return pipelinedAuthRequested_.load(); }
  void setPipelinedAuthRequested(bool on) { pipelinedAuthRequested_.store(on); }

 private:
  using text = std::atomic<std::shared_ptr<const std::string>>;
  static std::string load(const text& item) {
    auto value = item.load();
    return value ? *value : std::string();
  }
  static void store(text& item, std::string value) {
    item.store(std::make_shared<const std::string>(std::move(value)));
  }

  text featureError_, currentMode_, orvix2Fallback_;
  std::atomic<std::shared_ptr<const carrierPlanView>> currentPlan_;
  std::atomic<bool> hybridBulkLearn_{false};
  std::atomic<bool> pipelinedAuthRequested_{false};
};

}  // namespace orvix::tunnel
