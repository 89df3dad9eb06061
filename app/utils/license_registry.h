#pragma once

// Licences of the third-party pieces the app ships, for the licence page.
// A licence text is read only when the page asks for it.

#include <QString>
#include <functional>
#include <vector>

namespace tolvan::app {

struct LicenseEntry {
  QString package;
  std::function<QString()> text;
};

class LicenseRegistry {
 public:
  static void addLicense(QString package, std::function<QString()> text) {
    entries().push_back({std::move(package), std::move(text)});
  }
  static std::vector<LicenseEntry>& entries() {
    static std::vector<LicenseEntry> list;
    return list;
  }
};

}  // namespace tolvan::app
