import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Stands for a page this version does not have yet (support, sharing, the
// connection check): its title, a line saying so, and the way back.
Rectangle {
    id: page
    objectName: "route-shell-page"
    color: Theme.pageBase
    property string titleKey: ""
    property string source: ""
    property string category: ""
    property string presetText: ""

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        PrimaryIconButton {
            objectName: "pageBack"
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
        }
        Text {
            objectName: "pageTitle"
            text: I18n.t(page.titleKey)
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("route_shell_body")
            wrapMode: Text.Wrap
            color: "#9AB0D6"
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Item { Layout.fillHeight: true }
    }
}
