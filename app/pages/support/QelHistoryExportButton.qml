import QtQuick
import QtQuick.Controls
import Tolvan.Widgets
import Tolvan.Pages

// The panel header's button that saves the whole conversation as
// "Qel-history.json"; a small circle turns while it saves.
Item {
    id: root
    objectName: "qel-history-export"
    readonly property alias state: exporter
    implicitWidth: 44
    implicitHeight: 44

    QelHistoryExportButtonState {
        id: exporter
        onSnackbar: (text, reason, severity) =>
            SnackBars.show(I18n.t(text), "qel-history-export", reason, severity)
    }
    PrimaryIconButton {
        anchors.fill: parent
        visible: !exporter.saving
        enabled: exporter.enabled
        opacity: enabled ? 1 : 0.4
        icon: "download"
        tooltip: I18n.t("qel_export")
        callback: function() { exporter.save() }
    }
    KitBusyIndicator {
        anchors.centerIn: parent
        width: 20
        height: 20
        visible: exporter.saving
        running: visible
    }
}
