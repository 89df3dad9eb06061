#pragma once

// The pending gift code: taken from a gift link (the app scheme's "gift"
// host, or a gift path or "gift_code" query on the service's own web site),
// kept in the preference "gift_pending_code" across restarts and announced
// through `code`, which the root application opens the redeem page for.

#include <QString>
#include <optional>

#include "app/features/links/pending_link.h"

namespace tolvan::app {

class GiftLinks : public PendingLink<QString> {
 public:
  static constexpr const char* kPendingKey = "gift_pending_code";

  static GiftLinks& instance() {
    static GiftLinks links;
    return links;
  }
  // The code as last announced; empty until a link came.
  ValueNotifier<std::optional<QString>>& code = pendingValue;

  // The normalised code a link names, or none (a bare code is not taken).
  static std::optional<QString> codeFromText(const std::optional<QString>& text);
  // Stores and announces the code of a gift link; false when the text names none.
  async::Task<bool> consider(QString text);
  // Stores the code; announces it unless `notify` is false.
  async::Task<void> setPending(QString code, bool notify = true);
  // The stored code. When it could not be stored, the announced one, so that
  // an announced code still opens its page.
  async::Task<std::optional<QString>> pending() const;
  async::Task<void> clearPending();
};

}  // namespace tolvan::app
