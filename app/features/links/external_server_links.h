#pragma once

// The pending external-server link (its payload), kept until the import
// page has handled it.

#include <QString>

#include "app/features/links/pending_link.h"

namespace tolvan::app {

class ExternalServerLinks : public PendingLink<QString> {
 public:
  static ExternalServerLinks& instance() {
    static ExternalServerLinks links;
    return links;
  }
  async::Task<> clear() {
    forget();
    co_return;
  }
};

}  // namespace tolvan::app
