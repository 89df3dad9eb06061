#include "app/features/notifications/reminders.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

ReminderAccountScope ReminderAccount::capture() {
  return {MyAPI::accessTokenOwner(MyAPI::accessToken), MyAPI::accountRevision().value(),
          generation_};
}

bool ReminderAccountScope::isCurrent() const {
  return MyAPI::accessTokenOwner(MyAPI::accessToken) == owner &&
         MyAPI::accountRevision().value() == accountRevision &&
         ReminderAccount::generation() == generation;
}

}  // namespace tolvan::app
