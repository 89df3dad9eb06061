import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A phase notice: an icon in a tinted disc, a title, a text, an optional
// detail box and the actions.
Rectangle {
    id: card
    property var notice: ({})
    property var model: null
    readonly property color accent: notice.color || "#597cff"
    objectName: notice.key || "autofix-notice"
    implicitHeight: column.implicitHeight + 40
    radius: 22
    color: "#0f1a30"
    border.width: 1
    border.color: Qt.alpha(accent, 0.45)

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 60
            implicitHeight: 60
            radius: 30
            color: Qt.alpha(card.accent, 0.14)
            border.width: 1
            border.color: Qt.alpha(card.accent, 0.35)
            scale: 0.7
            Component.onCompleted: scale = 1
            Behavior on scale { NumberAnimation { duration: 420; easing.type: Easing.OutBack } }
            KitIcon { anchors.centerIn: parent; name: card.notice.icon || ""; size: 32; color: card.accent }
        }
        Text {
            Layout.fillWidth: true
            text: card.notice.title || ""
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 17
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            text: card.notice.text || ""
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "#c5d1ea"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            lineHeight: 1.35
        }
        Rectangle {
            objectName: "autofix-notice-detail"
            visible: !!card.notice.detail
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: detailRow.implicitWidth + 24
            implicitHeight: detailRow.implicitHeight + 16
            radius: 12
            color: "#0b1426"
            RowLayout {
                id: detailRow
                anchors.centerIn: parent
                spacing: 8
                KitIcon { name: card.notice.detail ? card.notice.detail.icon : ""; size: 18; color: card.accent }
                Text {
                    text: card.notice.detail ? card.notice.detail.text : ""
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
            }
        }
        Repeater {
            model: card.notice.actions || []
            AutofixAction {
                Layout.fillWidth: true
                action: modelData
                model: card.model
            }
        }
    }
}
