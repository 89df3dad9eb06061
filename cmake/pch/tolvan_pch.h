// Precompiled into the larger targets: the standard library, JSON, and
// whichever of Asio, QCoro and the Qt modules the target itself uses (their
// usage requirements define the macros tested here: ASIO_STANDALONE,
// QT_CORE_LIB and the like). Only outside headers: our own change too often.

#include <tolvan_pch_std.h>

#ifdef ASIO_STANDALONE
#include <asio.hpp>
#endif

#ifdef QT_CORE_LIB
#include <tolvan_pch_qt_core.h>
#endif
#ifdef QT_GUI_LIB
#include <tolvan_pch_qt_gui.h>
#endif
#ifdef QT_NETWORK_LIB
#include <tolvan_pch_qt_network.h>
#endif
#ifdef QT_QML_LIB
#include <tolvan_pch_qt_qml.h>
#endif
#ifdef QT_QUICK_LIB
#include <tolvan_pch_qt_quick.h>
#endif
