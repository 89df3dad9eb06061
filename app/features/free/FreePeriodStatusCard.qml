import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Where the user stands in the free period: active, expiring or unlocked.
Rectangle {
    id: card
    objectName: "free-period-status-card"
    property var view: ({})
    property var shared: null
    property var personal: null
    readonly property var look: ({
        "unlocked": ["#102A34", "#134E4A", "#6EE7B7", "#D1FAE5", "#10B981"],
        "expiring": ["#1F1B38", "#3B213D", "#FCA5A5", "#FDE68A", "#F59E0B"],
        "active": ["#111D35", "#1B2E52", "#93C5FD", "#FFFFFF", "#8E7EFF"]})
    readonly property var colours: look[view.state || "active"]
    implicitHeight: column.implicitHeight + 32
    radius: 16
    color: colours[0]
    border.color: "#1C2E4E"
    component Body: Text {
        Layout.fillWidth: true
        visible: text.length > 0
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#C8D3E6"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        // The badge at the start, the status at the end, each as wide as its text.
        Item {
            Layout.fillWidth: true
            implicitHeight: 24
            Rectangle {
                width: badgeText.implicitWidth + 16
                height: 24
                radius: 12
                color: card.colours[1]
                Text { id: badgeText; anchors.centerIn: parent; text: card.view.badge || ""; color: card.colours[2]; font.family: Theme.fontFamily; font.pixelSize: 12; font.bold: true }
            }
            Text { objectName: "free-period-status"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: card.view.status || ""; color: card.colours[3]; font.family: Theme.fontFamily; font.pixelSize: 13 }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 7
            radius: 3.5
            color: "#1E293B"
            Rectangle {
                objectName: "free-period-bar"
                width: parent.width * (card.view.progress || 0)
                height: parent.height
                radius: 3.5
                color: card.colours[4]
            }
        }
        Body { text: card.view.body || "" }
        Body { text: card.view.route || "" }
        Body { text: card.view.referral || "" }
        Flow {
            Layout.fillWidth: true
            visible: !!card.view.actions
            spacing: 8
            FreeOutlineAction { objectName: "free-period-shared"; filled: true; label: card.view.sharedLabel || ""; callback: card.shared }
            FreeOutlineAction { objectName: "free-period-personal"; foreground: "#FFFFFF"; label: card.view.personalLabel || ""; callback: card.personal }
        }
    }
}
