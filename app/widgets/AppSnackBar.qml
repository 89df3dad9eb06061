import QtQuick
import Tolvan.Widgets

// The window's snack bar, over every page, showing what `SnackBars` is given.
SnackBar {
    id: bar
    objectName: "appSnackBar"
    property string key
    property string reason
    property string severity

    Connections {
        target: SnackBars
        function onShown(text, key, reason, severity) {
            bar.key = key
            bar.reason = reason
            bar.severity = severity
            bar.show(text)
        }
    }
    NoticeImpression {
        target: bar.contentItem
        enabled: bar.reason !== "" && bar.opened
        reason: bar.reason
        severity: bar.severity
        presentation: "snackbar"
        identity: [bar.key, bar.message]
    }
}
