#include "core/tunnel/hybrid_policy.h"

#include <map>
#include <mutex>

namespace orvix::tunnel {
namespace {

struct hybridPolicy {
  std::mutex mu;
  std::string dir;
  std::map<std::string, int> learned;  // policy key → learned start mode
};

hybridPolicy& hybridLearned() {
  static hybridPolicy policy;
  return policy;
}

}  // namespace

void SetHybridPolicyDir(const std::string& folder) {
  auto& policy = hybridLearned();
  std::lock_guard lock(policy.mu);
  policy.dir = folder;
  policy.learned.clear();
}

std::string HybridPolicyDir() {
  auto& policy = hybridLearned();
  std::lock_guard lock(policy.mu);
  return policy.dir;
}

}  // namespace orvix::tunnel
