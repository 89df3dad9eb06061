#pragma once

// The pending company invitation: the token of an invitation link, kept in
// the preference "business_pending_invitation" across restarts and announced
// through `pendingValue`, which the root application opens the invitation
// page for. Preference reads and writes run one at a time in call order; the
// generation lets an older link's clear lose against a newer link.

#include <QString>
#include <QUrl>
#include <optional>

#include "app/features/links/pending_link.h"
#include "app/utils/serial_queue.h"

namespace tolvan::app {

class BusinessLinks : public PendingLink<QString> {
 public:
  static constexpr const char* kPendingKey = "business_pending_invitation";

  static BusinessLinks& instance() {
    static BusinessLinks links;
    return links;
  }
  // The 43-character token (A–Z, a–z, 0–9, "_", "-") in the "token" query of
  // an invitation link: the app scheme with the host "business" and the path
  // "join", or https on the web site's or the API mirror's host with the
  // path "business/join" or "ru/business/join".
  static std::optional<QString> tokenFromUri(const std::optional<QUrl>& uri);

  // Stores and announces the link's token; false when it carries none.
  // Throws "Could not persist company invitation" when the store refuses.
  async::Task<bool> consider(QUrl uri);
  async::Task<std::optional<QString>> pending();
  // Clears the pending token `token` seen at `generation`; false when a newer
  // link came meanwhile. Throws "Could not clear company invitation".
  async::Task<bool> clear(int generation, QString token);
  int generation() const { return generation_; }

  void resetForTesting() {
    generation_ = 0;
    lastToken_.reset();
    forget();
  }

 private:
  int generation_ = 0;
  std::optional<QString> lastToken_;
  SerialQueue tail_;
};

}  // namespace tolvan::app
