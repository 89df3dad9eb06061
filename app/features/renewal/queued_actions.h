#pragma once

// Actions that open a page as soon as possible and survive a restart: a
// service renewal and a change of IP. The pages they open belong to their
// subsystems; the queue is kept here until those exist.

#include <QString>
#include <optional>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::app {

struct QueuedRenewal {
  QString serviceId;
  bool autorenew = false;
};

class ServiceRenewalAction {
 public:
  static async::Task<> enqueue(QString serviceId, bool autorenew) {
    queued().push_back({std::move(serviceId), autorenew});
    co_return;
  }
  static async::Task<> restore() { co_return; }
  static std::vector<QueuedRenewal>& queued() {
    static std::vector<QueuedRenewal> q;
    return q;
  }
};

class ChangeIpAction {
 public:
  static async::Task<> enqueue(QString serviceId) {
    queued().push_back(std::move(serviceId));
    co_return;
  }
  static async::Task<> restore() { co_return; }
  static std::vector<QString>& queued() {
    static std::vector<QString> q;
    return q;
  }
};

}  // namespace tolvan::app
