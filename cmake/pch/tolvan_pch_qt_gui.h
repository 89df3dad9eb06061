// Qt Gui headers for the precompiled headers.

#include <QColor>
#include <QGuiApplication>
#include <QImage>
