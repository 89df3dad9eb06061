#pragma once

// The pages the assistant opens whose view models live with the pages: the
// pages install their builders when their module is installed; an empty slot
// leaves the screen unopened.

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "app/models/active_services.h"
#include "app/services/account_request_scope.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct QelPages {
  // A page with the model it shows, kept for as long as the page is.
  struct Built {
    PageSpec page;
    std::shared_ptr<QObject> model;
  };
  using Push = std::function<async::Task<QVariant>(QString route, PageSpec page)>;

  // A service's server settings.
  std::function<Built(models::ActiveService service, services::ScopePtr scope)> serverSettings;
  std::function<Built()> splitTunneling;
  // Reads what the location split page needs and pushes it through `push`.
  std::function<async::Task<>(Push push, std::function<bool()> isCurrent, services::ScopePtr scope)>
      locationSplit;

  static QelPages& installed() {
    static QelPages pages;
    return pages;
  }
};

}  // namespace tolvan::app
