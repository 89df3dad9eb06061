// The roads' X servers: each keeps its display to itself, also against a
// server started from another network namespace, whose abstract sockets
// this one cannot see; a window run in a namespace of its own, which
// connects through the socket file, reaches the server it names.

#include <gtest/gtest.h>

#include <QSize>
#include <memory>
#include <string>

#include "testbed/netns/netns.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {
namespace {

TEST(XServerTest, ServersStartedFromOtherNamespacesTakeDisplaysOfTheirOwn) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
  const testbed::NetNamespace first("xs-a"), second("xs-b"), window("xs-w");
  ASSERT_TRUE(first.ok() && second.ok() && window.ok());
  // What a client in the window's namespace finds at `display`.
  auto screenAt = [&](const QString& display) {
    std::string out;
    window.run({"xdpyinfo", "-display", display.toStdString()}, &out);
    const auto at = out.find("dimensions:");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  // Each server is started, read and stopped on one thread in its namespace:
  // both namespaces are fresh, so each sees every display free there.
  first.enter([&] {
    XServer a(QSize(400, 720));
    ASSERT_FALSE(a.display().isEmpty()) << "Xvfb did not start";
    second.enter([&] {
      XServer b(QSize(320, 200));
      ASSERT_FALSE(b.display().isEmpty()) << "Xvfb did not start";
      EXPECT_NE(a.display().toStdString(), b.display().toStdString());
      EXPECT_NE(screenAt(a.display()).find("400x720 pixels"), std::string::npos)
          << a.display().toStdString() << ": " << screenAt(a.display());
      EXPECT_NE(screenAt(b.display()).find("320x200 pixels"), std::string::npos)
          << b.display().toStdString() << ": " << screenAt(b.display());
    });
  });
}

}  // namespace
}  // namespace tolvan::test
