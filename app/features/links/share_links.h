#pragma once

// Every app link enters here: the launch link first, then later ones, each
// offered to its handlers in a fixed order until one claims it. Share
// invitations are handled here: their token is kept as pending (also across
// restarts) and published for the root application, which opens the
// accept-share page.

#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "app/features/links/pending_link.h"
#include "app/utils/shared_task.h"
#include "platform/async/completer.h"

namespace tolvan::app {

class ShareLinks : public PendingLink<QString> {
 public:
  static constexpr const char* kPendingKey = "share_pending_invite_token";

  static ShareLinks& instance() {
    static ShareLinks links;
    return links;
  }

  // Routes the launch link, waits for its device-link or referral step,
  // then listens for later links; `ready` completes after that.
  async::Task<> start();
  // The share token of a link or a pasted text.
  static std::optional<QString> tokenFromText(const std::optional<QString>& text);
  async::Task<void> setPendingToken(QString token);
  async::Task<std::optional<QString>> pendingToken() const;
  async::Task<void> clearPendingToken();
  // Offers one link to the handlers in order; the first that claims it ends the routing.
  void handleUri_(const std::optional<QUrl>& uri, QString entrySource = QStringLiteral("link"));

  const SharedTask<std::monostate>& ready() const { return ready_; }
  bool started() const { return started_; }
  // The last device-link or referral step, for the start and for tests.
  std::optional<SharedTask<std::monostate>> handling_;

 private:
  static std::optional<QString> validToken(const QString& text);
  static async::Task<std::monostate> wait(std::shared_ptr<async::Completer<>> done) {
    co_await *done;
    co_return std::monostate{};
  }

  std::shared_ptr<async::Completer<>> launchLinkHandled_ = async::Completer<>::create();
  SharedTask<std::monostate> ready_{wait(launchLinkHandled_)};
  bool started_ = false;
  bool subscribed_ = false;
};

}  // namespace tolvan::app
