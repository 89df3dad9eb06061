import QtQuick
import Tolvan.Widgets

// The window's snack bar, over every page, showing what `SnackBars` is given.
SnackBar {
    id: bar
    objectName: "appSnackBar"
    property string key
    property string reason
    property string severity
    property string serviceId
    property int serial: 0
    keepClear: SnackBars.keepClear

    Connections {
        target: SnackBars
        function onShown(text, key, reason, severity, actionLabel, actionKey, serviceId, serial, durationMs) {
            bar.key = key
            bar.reason = reason
            bar.severity = severity
            bar.serviceId = serviceId
            bar.serial = serial
            bar.show(text, actionLabel, actionKey, durationMs)
        }
    }
    onActionUsed: SnackBars.act(bar.serial)
    onClosedByUser: SnackBars.dismiss(bar.serial)
    NoticeImpression {
        target: bar.contentItem
        enabled: bar.reason !== "" && bar.opened
        reason: bar.reason
        severity: bar.severity
        presentation: "snackbar"
        serviceId: bar.serviceId
        identity: [bar.key, bar.message]
    }
}
