import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Why the free tier cannot be used now, with the paid plans; a special form once the period ended.
Rectangle {
    id: panel
    property var view: ({})
    property var seePaid: null
    property var shared: null
    implicitHeight: column.implicitHeight + 32
    radius: 16
    color: view.expired ? "#141E38" : "#0E192D"
    border.color: "#1C2E4E"
    component Body: Text {
        Layout.fillWidth: true
        visible: text.length > 0
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#C8D3E6"
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        Rectangle {
            visible: !!panel.view.expired
            implicitWidth: badge.implicitWidth + 16
            implicitHeight: 24
            radius: 12
            color: "#3B213D"
            Text { id: badge; anchors.centerIn: parent; text: panel.view.badge || ""; color: "#FCA5A5"; font.pixelSize: 12; font.bold: true }
        }
        RowLayout {
            objectName: "free-unavailable"
            Layout.fillWidth: true
            spacing: 8
            Text { text: panel.view.expired ? "\u2726" : "\u2295"; font.pixelSize: 20; color: "#FFFFFF" }
            Text {
                Layout.fillWidth: true
                text: panel.view.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
        }
        Body { objectName: "free-unavailable-reason"; text: panel.view.reason || "" }
        Rectangle {
            objectName: "free-unavailable-route"
            Layout.fillWidth: true
            visible: (panel.view.route || "").length > 0
            implicitHeight: routeText.implicitHeight + 20
            radius: 10
            color: "#10233A"
            Text {
                id: routeText
                anchors.fill: parent
                anchors.margins: 10
                text: "\u2713 " + (panel.view.route || "")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#6EE7B7"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
        Body { text: panel.view.hint || "" }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            FreeOutlineAction { objectName: "free-expired-shared"; visible: !!panel.view.expired; filled: true; label: panel.view.sharedLabel || ""; callback: panel.shared }
            FreeOutlineAction { objectName: "free-see-paid"; foreground: "#FFFFFF"; label: panel.view.seePaidLabel || ""; callback: panel.seePaid }
        }
    }
}
