#pragma once

// The pending company invitation token, kept until its page handles it.

#include <QString>

#include "app/features/links/pending_link.h"

namespace tolvan::app {

class BusinessLinks : public PendingLink<QString> {
 public:
  static BusinessLinks& instance() {
    static BusinessLinks links;
    return links;
  }
};

}  // namespace tolvan::app
