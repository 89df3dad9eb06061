// A stand-in for the app library: drives the core channel of the real
// program and prints each answer as "PROBE <method> <answer>". With
// TOLVAN_PROBE_MODE=connect it connects, waits until the file
// $TOLVAN_PROBE_DIR/go exists, disconnects and quits; otherwise it asks for
// the status and quits. The connect's profile, trust roots and seed come
// from the files "profile", "trust_roots" and "seed" of that folder when
// they are there.

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/main/app_entry.h"
#include "platform/channels/method_channel.h"

namespace {

using tolvan::channels::EncodableMap;
using tolvan::channels::EncodableValue;
using tolvan::channels::MethodChannel;
using tolvan::channels::MethodResponse;

std::string describe(const MethodResponse& response) {
  if (!response.ok()) return "error " + response.code + " " + response.message.value_or("");
  if (const auto* text = response.result.getIf<std::string>()) return *text;
  if (const auto* flag = response.result.getIf<bool>()) return *flag ? "true" : "false";
  return "other";
}

MethodChannel* channel = nullptr;

void ask(const std::string& method, const EncodableValue& args, std::function<void()> next) {
  channel->invokeMethod(method, args, [method, next](MethodResponse response) {
    std::fprintf(stderr, "PROBE %s %s\n", method.c_str(), describe(response).c_str());
    if (next) next();
  });
}

void quitSoon() {
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
}

std::string fileOr(const QString& path, const std::string& fallback) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return fallback;
  return file.readAll().toStdString();
}

void waitForGo(const QString& file, std::function<void()> next) {
  if (QFile::exists(file)) return next();
  QTimer::singleShot(50, [file, next] { waitForGo(file, next); });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TolvanAppMain(const TolvanAppHost* host) {
  static MethodChannel orvix(*host->messenger, "app.tolvanvpn/orvix");
  channel = &orvix;
  const QString dir = qEnvironmentVariable("TOLVAN_PROBE_DIR");
  const EncodableMap stop{{"operation_id", "0123456789abcdef0123456789abcdef"}};
  if (qEnvironmentVariable("TOLVAN_PROBE_MODE") != "connect") {
    ask("status", {}, quitSoon);
    return 0;
  }
  EncodableMap connect{{"profile", fileOr(dir + "/profile", "{}")},
                       {"trust_roots", fileOr(dir + "/trust_roots", "[]")},
                       {"seed", fileOr(dir + "/seed", "c2VlZA==")}};
  connect.insert(stop.begin(), stop.end());
  ask("capabilities", {}, [=] {
    ask("connect", connect,
        [=] { waitForGo(dir + "/go", [=] { ask("disconnect", stop, quitSoon); }); });
  });
  return 0;
}
