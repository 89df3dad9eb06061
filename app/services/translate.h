#pragma once

// User texts are translation keys; start-up points this at the app's
// localization. Until then a key stands for itself.

#include <QString>
#include <functional>

namespace tolvan::services {

inline std::function<QString(const QString&)>& translator() {
  static std::function<QString(const QString&)> fn = [](const QString& key) { return key; };
  return fn;
}
inline QString tr(const QString& key) { return translator()(key); }

}  // namespace tolvan::services
