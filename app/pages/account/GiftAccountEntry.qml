import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The settings page's way to the gifts hub: a badge, a title, a subtitle
// of at most two lines and a chevron.
TvFocusRing {
    id: entry
    objectName: "account-gifts"
    property var tapAction: null
    Layout.fillWidth: true
    Layout.maximumWidth: 420
    implicitHeight: row.implicitHeight + 24
    radius: 16
    KitButton {
        id: control
        anchors.fill: parent
        callback: entry.tapAction
        Accessible.name: I18n.t("gift_combined_banner_title") + ", " + I18n.t("gift_combined_banner_subtitle")
        background: Rectangle {
            radius: 16
            color: control.down ? "#1A2A4A" : "#13233F"
            border.width: 1
            border.color: "#24304A"
        }
        contentItem: Item {}
    }
    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12
        Rectangle {
            implicitWidth: 36
            implicitHeight: 36
            radius: 18
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#4265E8" }
                GradientStop { position: 1; color: "#AF8ADF" }
            }
            KitIcon { anchors.centerIn: parent; name: "gift"; size: 20 }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: I18n.t("gift_combined_banner_title")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                text: I18n.t("gift_combined_banner_subtitle")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: "#9AB0D6"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
        KitIcon { name: "chevron"; size: 18; color: "#9AB0D6" }
    }
}
