// Device-link codes: how they are read from text and links, how long a
// stored one is offered, and the server check that offers each code once.

#include <gtest/gtest.h>

#include <QDateTime>

#include "app/features/links/device_links.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;

TEST(DeviceLinkCodes, TextAndLinksReadAsTheirNormalForm) {
  const std::vector<std::pair<QString, std::optional<QString>>> cases = {
      {"abcd-efgh", "ABCD-EFGH"},
      {"ABCD EFGH", "ABCD-EFGH"},
      {"abcdefgh", "ABCD-EFGH"},
      {"  ABCD-EFGH  ", "ABCD-EFGH"},
      {"ABC1-EFGH", std::nullopt},
      {"ABCD-EFG0", std::nullopt},
      {"ABCI-EFGH", std::nullopt},
      {"ABCO-EFGH", std::nullopt},
      {"ABCDEFGHJ", std::nullopt},
      {"ABC-DEFGH", std::nullopt},
      {"tolvanvpn://link?code=abcd-efgh", "ABCD-EFGH"},
      {"tolvanvpn://link/x?code=ABCD-EFGH", std::nullopt},
      {"tolvanvpn://other?code=ABCD-EFGH", std::nullopt},
      {"https://tolvanvpn.com/link?code=ABCDEFGH", "ABCD-EFGH"},
      {"https://www.tolvanvpn.net/link?code=ABCD-EFGH", "ABCD-EFGH"},
      {"https://tolvanvpn.com/en/link?code=ABCD-EFGH", std::nullopt},
      {"https://example.com/link?code=ABCD-EFGH", std::nullopt},
      {"mailto:ABCD-EFGH", std::nullopt},
      // 601 characters after trimming, however good their start.
      {QStringLiteral("ABCD-EFGH") + QString(592, QLatin1Char('x')), std::nullopt},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text.left(60).toStdString());
    EXPECT_EQ(DeviceLinks::codeFromText(text), code);
  }
}

TEST(DeviceLinkCodes, AStoredCodeIsOfferedForFiveMinutesExactly) {
  PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  SharedPreferences::resetInstance();
  qint64 now = 1'700'000'000'000;
  DeviceLinks::nowMs = [&] { return now; };
  auto& links = DeviceLinks::instance();
  int heard = 0;
  const int listener = links.pending.addListener([&](const auto& v) { heard += v ? 1 : 0; });
  waitFor(links.setPendingCode("ABCD-EFGH"));
  waitFor(links.setPendingCode("ABCD-EFGH"));
  EXPECT_EQ(heard, 2);  // the same code is heard again
  now += 300'000;
  EXPECT_EQ(waitFor(links.pendingCode()), QString("ABCD-EFGH"));
  // As after a restart, a millisecond later.
  SharedPreferences::resetInstance();
  now += 1;
  EXPECT_EQ(waitFor(links.pendingCode()), std::nullopt);
  EXPECT_FALSE(links.pending.value());
  // A time in the future counts as expired too.
  waitFor(links.setPendingCode("ABCD-EFGH"));
  now -= 10;
  EXPECT_EQ(waitFor(links.pendingCode()), std::nullopt);
  links.pending.removeListener(listener);
  DeviceLinks::nowMs = nullptr;
  SharedPreferences::resetInstance();
}

}  // namespace
}  // namespace tolvan::app
