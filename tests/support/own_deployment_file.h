#pragma once

// The tests' own deployment as a deployment file, for the app library in
// process (tests/app/support/own_deployment.h reads it) and for the programs
// and app libraries that tests and benchmarks load from a data folder: the
// API, the web site, the updater's places, the trial's resolvers and the
// connection check's targets at a loopback port this process holds bound and
// never listens on, so each request is refused at once and nothing leaves the
// machine. The shipped deployment's names (hosts, domains, labels) stay:
// tests read links and door names built from them without dialling them.
// Only the trial's built-in door labels go: once the trial's hooks are in the
// API's base selection (the process keeps them), every refused request raced
// the doors they name under the shipped domains, looked up through the
// system's resolver. Free of the app, for the programs that load it at run
// time.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testbed/netns/refusing_port.h"

namespace tolvan::test {

using testbed::heldRefusingPort;

// "https://127.0.0.1:<held port>".
inline QString refusingBase() {
  return QStringLiteral("https://127.0.0.1:%1").arg(heldRefusingPort());
}

inline QByteArray ownDeploymentFile() {
  const QByteArray base = refusingBase().toUtf8();
  return "{\"api_bases\": [\"" + base + "/api\"], \"site_bases\": [\"" + base +
         "\"], \"primary_api_base\": \"" + base + "/api\", \"nopay_resolvers\": [\"" + base +
         "/resolve\"], \"update_bucket_base\": \"" + base +
         "/builds\", \"update_mirror_base\": \"" + base +
         "/mirror\", \"check_public_hosts\": [\"127.0.0.1\"], \"check_trace_addresses\": "
         "[\"127.0.0.1\"], \"nopay_door_labels\": []}";
}

// What a whole program dials by address or on bases of its own (the web
// site, the trial's resolvers, the connection check's trace): a bed that
// serves the API itself still points these at the refusing port, with the
// values of ownDeploymentFile().
inline constexpr const char* kDialledOutside[] = {"site_bases", "nopay_resolvers",
                                                  "check_trace_addresses"};

// The same for a whole program that a test or benchmark starts: also the
// service's own names (the trial's API hosts and doors, the mirrors, the
// offline check's lookups), which its start dials or looks up, name this
// machine only (the app's tests read the shipped names in process).
inline QByteArray ownProgramDeploymentFile() {
  QByteArray text = ownDeploymentFile();
  text.chop(1);
  return text +
         ", \"primary_api_host\": \"localhost\", \"alternate_api_domain\": \"localhost\", "
         "\"core_web_domain\": \"localhost\", \"nopay_api_domain\": \"localhost\", "
         "\"regional_labels\": []}";
}

// A data folder of its own in `folder`: the files of `data` (the app library,
// hard-linked where it can) with the program's own deployment file. False,
// with the reason in `error`, when it cannot be made.
inline bool placeOwnDataFolder(const QString& data, const QString& folder, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder.toStdString(), ec);
  for (const auto& entry : fs::directory_iterator(data.toStdString(), ec)) {
    if (!entry.is_regular_file() || entry.path().filename() == "deployment.json") continue;
    const fs::path to = fs::path(folder.toStdString()) / entry.path().filename();
    std::error_code linked;
    fs::create_hard_link(entry.path(), to, linked);
    if (linked && !fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, linked)) {
      if (error) *error = "cannot place " + entry.path().string() + ": " + linked.message();
      return false;
    }
  }
  if (ec) {
    if (error) *error = "cannot read " + data.toStdString() + ": " + ec.message();
    return false;
  }
  QFile file(QDir(folder).filePath(QStringLiteral("deployment.json")));
  const QByteArray text = ownProgramDeploymentFile();
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
    if (error) *error = "cannot write " + file.fileName().toStdString();
    return false;
  }
  return true;
}

// One such data folder for the whole process, made from `data` on first use
// (a second copy of the app library loaded from another folder would
// register its modules again); "" with the reason printed when it cannot be
// made.
inline std::string ownDataFolder(const char* data) {
  static QTemporaryDir folder;
  static const bool placed = [&] {
    std::string error;
    if (folder.isValid() && placeOwnDataFolder(QString::fromUtf8(data), folder.path(), &error))
      return true;
    std::fprintf(stderr, "no data folder of its own: %s\n",
                 folder.isValid() ? error.c_str() : "no temporary folder");
    return false;
  }();
  return placed ? folder.path().toStdString() : std::string();
}

}  // namespace tolvan::test
