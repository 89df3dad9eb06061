/*
 * Runs CanReplace over a table of edits to one valid profile and checks whether the edited copy
 * may take the current one's place. A renewal passes when identity and carriers match, in whatever
 * order the carriers stand, and the expiry neither moves back nor has been reached.
 */
#include "core/winpolicy/renewal.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvix::winpolicy {
namespace {

TEST(CanReplaceTest, TableOfRenewals) {
  using namespace std::chrono;
  // One reading serves both the profiles and the CanReplace call, so the exactly-now case compares
  // equal times however slowly the test runs.
  const auto now = system_clock::now();
  const Profile current{
      "dev-1", "key-1", "fd00::2", {"198.51.100.1", "198.51.100.2"}, now + hours(1)};
  struct Case {
    const char* name;
    std::function<void(Profile&, Profile&)> change;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same identity, carriers reordered, later expiry",
       [&](Profile&, Profile& n) {
         n.Carriers = {"198.51.100.2", "198.51.100.1"};
         n.ExpiresAt = now + hours(2);
       },
       true},
      {"same expiry", [](Profile&, Profile&) {}, true},
      {"one carrier replaced", [](Profile&, Profile& n) { n.Carriers[1] = "198.51.100.9"; }, false},
      {"carrier added", [](Profile&, Profile& n) { n.Carriers.push_back("198.51.100.3"); }, false},
      {"earlier expiry", [&](Profile&, Profile& n) { n.ExpiresAt = now + minutes(30); }, false},
      {"already expired",
       [&](Profile& c, Profile& n) {
         // Next still expires an hour after current here, so the refusal has to come from the
         // comparison with now.
         c.ExpiresAt = now - hours(2);
         n.ExpiresAt = now - hours(1);
       },
       false},
      {"expires exactly now", [&](Profile& c, Profile& n) { c.ExpiresAt = n.ExpiresAt = now; },
       false},
      {"empty device id on both sides",
       [](Profile& c, Profile& n) { c.DeviceID = n.DeviceID = ""; }, false},
      {"other device", [](Profile&, Profile& n) { n.DeviceID = "dev-2"; }, false},
      {"other key", [](Profile&, Profile& n) { n.PublicKey = "key-2"; }, false},
      {"other tunnel address", [](Profile&, Profile& n) { n.TunnelIPv6 = "fd00::3"; }, false},
  };
  for (const auto& c : cases) {
    // Fresh copies keep one case's edit from leaking into the next.
    Profile cur = current;
    Profile next = current;
    c.change(cur, next);
    EXPECT_EQ(CanReplace(cur, next, now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvix::winpolicy
