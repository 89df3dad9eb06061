// Qt Quick headers for the precompiled headers.

#include <QQuickItem>
#include <QQuickWindow>
