#pragma once

namespace tolvan::services {

// Points the API client's preferences at the app's preferences store.
void installSharedPreferencesAccess();

}  // namespace tolvan::services
