#pragma once

// The pending gift code, kept until its page handles it.

#include <QString>

#include "app/features/links/pending_link.h"

namespace tolvan::app {

class GiftLinks : public PendingLink<QString> {
 public:
  static GiftLinks& instance() {
    static GiftLinks links;
    return links;
  }
};

}  // namespace tolvan::app
