// Qt QML headers for the precompiled headers.

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
