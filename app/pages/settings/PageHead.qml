import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A settings page's head: the way back and the title.
RowLayout {
    property string title
    Layout.fillWidth: true
    PrimaryIconButton {
        objectName: "pageBack"
        icon: "back"
        tooltip: I18n.t("back")
        callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
    }
    Text {
        Layout.fillWidth: true
        text: parent.title
        textFormat: Text.PlainText
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 22
        font.bold: true
    }
}
