// Qt Core headers for the precompiled headers.

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#if __has_include(<qcoro/qcorotask.h>)
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#endif
