#pragma once

// The built program in a folder of its own, laid out as the build's (the
// window, the service, vpn/, data/), whose data/ carries the tests' own
// deployment (tests/support/own_deployment_file.h). Started from the build's
// folder, the window runs on the shipped deployment: its start looks up and
// dials the service's hosts through the system's resolver.

#include <sys/stat.h>

#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/own_deployment_file.h"

namespace tolvan::test {

// The path of `program`'s copy in that folder, made once per process (hard
// links where it can); "" with the reason printed when it cannot be made.
inline std::string ownProgram(const char* program) {
  namespace fs = std::filesystem;
  static QTemporaryDir folder;
  static const std::string placed = [&]() -> std::string {
    if (!folder.isValid()) {
      std::fprintf(stderr, "no folder for the program of its own\n");
      return {};
    }
    const fs::path from = fs::path(program).parent_path();
    const fs::path to = folder.path().toStdString();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const fs::path relative = fs::relative(it->path(), from);
      if (*relative.begin() == "data") continue;
      if (it->is_directory()) {
        fs::create_directories(to / relative, ec);
        continue;
      }
      std::error_code linked;
      fs::create_hard_link(it->path(), to / relative, linked);
      if (linked && !fs::copy_file(it->path(), to / relative, linked)) {
        std::fprintf(stderr, "cannot place %s: %s\n", it->path().c_str(), linked.message().c_str());
        return {};
      }
    }
    std::string error;
    if (ec || !placeOwnDataFolder(QString::fromStdString((from / "data").string()),
                                  QString::fromStdString((to / "data").string()), &error)) {
      std::fprintf(stderr, "cannot place the program of its own: %s\n",
                   ec ? ec.message().c_str() : error.c_str());
      return {};
    }
    // Readable by the window's user, as an installed program is.
    ::chmod(to.c_str(), 0755);
    ::chmod((to / "data").c_str(), 0755);
    return (to / fs::path(program).filename()).string();
  }();
  return placed;
}

}  // namespace tolvan::test
