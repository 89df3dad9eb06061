// Precompiled into the larger targets: the standard library, JSON, and
// whichever of Asio, QCoro and the Qt modules the target itself uses (their
// usage requirements define the macros tested here). Only outside headers:
// our own change too often.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef ASIO_STANDALONE
#include <asio.hpp>
#endif

#ifdef QT_CORE_LIB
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
#endif
#ifdef QT_GUI_LIB
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#endif
#ifdef QT_NETWORK_LIB
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#endif
#ifdef QT_QML_LIB
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#endif
#ifdef QT_QUICK_LIB
#include <QQuickItem>
#include <QQuickWindow>
#endif
