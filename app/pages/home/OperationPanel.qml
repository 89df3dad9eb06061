import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The server settings page's view of a running operation.
Rectangle {
    id: panel
    objectName: "operation-panel"
    property var notice: null
    readonly property bool shown: notice !== null && notice.active
    readonly property color accentColor: notice ? notice.accent : "#6F93FF"

    visible: shown
    implicitWidth: Math.min(420, parent ? parent.width : 420)
    implicitHeight: shown ? content.implicitHeight + 24 : 0
    radius: 14
    color: Qt.rgba(accentColor.r, accentColor.g, accentColor.b, 0.10)
    border.width: 1
    border.color: Qt.rgba(accentColor.r, accentColor.g, accentColor.b, 0.55)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 40
            implicitHeight: 40
            radius: 20
            color: Qt.rgba(panel.accentColor.r, panel.accentColor.g, panel.accentColor.b, 0.16)
            OperationSpinner {
                anchors.centerIn: parent
                color: panel.accentColor
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                Layout.fillWidth: true
                text: panel.notice ? panel.notice.title + "…" : ""
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                visible: text.length > 0
                text: panel.notice ? panel.notice.panelStatus() : ""
                textFormat: Text.PlainText
                // How late, and since when: longer than a narrow card is wide.
                wrapMode: Text.Wrap
                color: panel.accentColor
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            Text {
                Layout.fillWidth: true
                text: panel.notice ? panel.notice.detail + " " + (I18n.strings["op_updates_itself"] || "") : ""
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            NoticeTextButton {
                objectName: "operation-panel-support"
                visible: panel.notice !== null && panel.notice.offersSupport
                label: I18n.strings["vpn_provisioning_contact_support"] || "vpn_provisioning_contact_support"
                tint: "#FFA25C"
                filled: true
                callback: function() { panel.notice.askSupport() }
            }
        }
    }
}
