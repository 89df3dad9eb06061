#pragma once

// Every app link enters here: the launch link first, then later ones. A
// pending share invitation token is published for the root application.

#include <QString>
#include <memory>

#include "app/features/links/pending_link.h"
#include "app/utils/shared_task.h"
#include "platform/async/completer.h"

namespace tolvan::app {

class ShareLinks : public PendingLink<QString> {
 public:
  static ShareLinks& instance() {
    static ShareLinks links;
    return links;
  }

  // Takes the launch link and listens for later ones; `ready` completes once
  // the launch link has been handled.
  async::Task<> start() {
    if (!started_) {
      started_ = true;
      launchLinkHandled_->complete();
    }
    co_return;
  }
  async::Task<std::optional<QString>> pendingToken() const { return pending(); }
  const SharedTask<std::monostate>& ready() const { return ready_; }
  bool started() const { return started_; }

 private:
  static async::Task<std::monostate> wait(std::shared_ptr<async::Completer<>> done) {
    co_await *done;
    co_return std::monostate{};
  }

  std::shared_ptr<async::Completer<>> launchLinkHandled_ = async::Completer<>::create();
  SharedTask<std::monostate> ready_{wait(launchLinkHandled_)};
  bool started_ = false;
};

}  // namespace tolvan::app
