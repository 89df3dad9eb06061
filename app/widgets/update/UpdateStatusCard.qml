import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One state of the updater as a card; `model` (UpdateStatusCardModel)
// decides every text and action, this file only lays them out.
Item {
    id: root
    objectName: "update-status-card"
    property var model: null
    readonly property bool shown: model !== null && model.shown
    visible: shown
    implicitWidth: 560
    implicitHeight: shown ? frame.implicitHeight : 0

    Rectangle {
        id: frame
        objectName: root.model ? root.model.phaseKey : ""
        anchors.left: parent.left
        anchors.right: parent.right
        implicitHeight: column.implicitHeight + 24
        radius: 16
        color: "#f0141c2e"
        border.color: root.model ? root.model.accent : "transparent"

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8
            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                // The badge: the phase's accent, an icon, a spinner or both.
                Rectangle {
                    Layout.preferredWidth: 36
                    Layout.preferredHeight: 36
                    radius: 10
                    color: Qt.rgba(0, 0, 0, 0)
                    border.color: root.model ? root.model.accent : "transparent"
                    KitBusyIndicator {
                        objectName: "update-card-spinner"
                        anchors.fill: parent
                        visible: root.model !== null && root.model.spinner
                        running: visible
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: root.model !== null && root.model.badgeIcon.length > 0
                        color: root.model ? root.model.accent : "white"
                        font.pixelSize: 16
                        text: {
                            switch (root.model ? root.model.badgeIcon : "") {
                            case "arrow_down": return "\u2193"
                            case "check": return "\u2713"
                            case "restart": return "\u21bb"
                            case "error": return "!"
                            }
                            return ""
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "update-card-title"
                        Layout.fillWidth: true
                        text: root.model ? root.model.title : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Text {
                        objectName: "update-card-subtitle"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: root.model ? root.model.subtitle : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        maximumLineCount: 2
                        color: "#b3ffffff"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
                UpdatePill {
                    objectName: root.model ? root.model.pillKey : ""
                    visible: root.model !== null && root.model.pillKey.length > 0
                    label: root.model ? root.model.pillText : ""
                    glyph: root.model ? root.model.pillIcon : ""
                    callback: function() { root.model.pill() }
                }
                CardCloseButton {
                    visible: root.model !== null && root.model.closeKey.length > 0
                    key: root.model ? root.model.closeKey : ""
                    ToolTip.text: root.model ? root.model.closeTooltip : ""
                    callback: function() { root.model.close() }
                }
            }
            KitProgressBar {
                objectName: "update-card-progress"
                Layout.fillWidth: true
                visible: root.model !== null && root.model.progressBar
                indeterminate: root.model === null || !root.model.progressKnown
                value: root.model ? root.model.progress : 0
            }
            // The ready card's row: the VPN warning, then the restart.
            RowLayout {
                visible: root.model !== null && root.model.actionRow
                Layout.fillWidth: true
                Layout.leftMargin: 48
                spacing: 8
                Text {
                    objectName: "update-card-vpn-warning"
                    Layout.fillWidth: true
                    visible: root.model !== null && root.model.vpnWarning
                    text: root.model ? root.model.vpnWarningText : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: "#ffffc46b"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Item {
                    Layout.fillWidth: true
                    visible: root.model === null || !root.model.vpnWarning
                }
                UpdatePill {
                    objectName: "update-card-restart"
                    label: root.model ? root.model.restartText : ""
                    glyph: "autorenew"
                    callback: function() { root.model.restart() }
                }
            }
        }
    }
}
