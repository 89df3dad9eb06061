#pragma once

// Where the app's own QML files are: in the app library's resources, or,
// for tests that run without them, in the build tree's copy of the module.

#include <QString>
#include <QUrl>

namespace tolvan::app {

// The base every path below is resolved against ("qrc:/Tolvan/App/").
QString& appQmlBase();
// `relativePath` inside the Tolvan.App module, e.g. "main/MyApp.qml".
QUrl appQmlUrl(const QString& relativePath);

}  // namespace tolvan::app
