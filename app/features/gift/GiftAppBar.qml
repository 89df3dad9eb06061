import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The bar of every gift page: the leading back arrow every page has and
// the title centred and bold.
Item {
    id: bar
    property string title
    property var backAction: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
    Layout.fillWidth: true
    implicitHeight: 56
    PrimaryIconButton {
        objectName: "gift-app-bar-back"
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        icon: "back"
        tooltip: I18n.t("back")
        callback: bar.backAction
    }
    Text {
        anchors.centerIn: parent
        width: parent.width - 144
        text: bar.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 18
        font.bold: true
    }
}
