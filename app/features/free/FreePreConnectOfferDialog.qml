import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The offer before the first free connect; closes with "personal", "shared" or "continue".
DialogFrame {
    id: dialog
    objectName: "free-pre-connect-offer-dialog"
    property var view: ({})
    width: parent ? Math.min(parent.width - 32, 440) : 320
    // Its three choices close it, and Esc, which leaves the connect undone;
    // a tap beside it does not.
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { radius: 20; color: "#0E192D"; border.color: "#1C2E4E" }
    contentItem: ColumnLayout {
        spacing: 12
        Rectangle {
            implicitWidth: badge.implicitWidth + 16
            implicitHeight: 24
            radius: 12
            color: "#1B2E52"
            Text { id: badge; anchors.centerIn: parent; text: dialog.view.badge || ""; color: "#93C5FD"; font.pixelSize: 12; font.bold: true }
        }
        Text { Layout.fillWidth: true; text: dialog.view.title || ""; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 20; font.bold: true; wrapMode: Text.Wrap }
        Text { Layout.fillWidth: true; text: dialog.view.body || ""; color: "#C8D3E6"; font.family: Theme.fontFamily; font.pixelSize: 14; wrapMode: Text.Wrap }
        FreeOutlineAction { objectName: "free-pre-offer-personal"; Layout.fillWidth: true; filled: true; label: dialog.view.personal || ""; callback: function() { dialog.choose("personal") } }
        FreeOutlineAction { objectName: "free-pre-offer-shared"; Layout.fillWidth: true; foreground: "#FFFFFF"; label: dialog.view.shared || ""; callback: function() { dialog.choose("shared") } }
        FreeOutlineAction { objectName: "free-pre-offer-continue"; Layout.alignment: Qt.AlignHCenter; foreground: "#91ACD6"; label: dialog.view.continueText || ""; callback: function() { dialog.choose("continue") } }
    }
}
