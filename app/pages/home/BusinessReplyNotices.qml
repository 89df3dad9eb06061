import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The company administrators' replies, in a list that scrolls inside 160
// pixels; a tap shows the whole reply, and closing it marks it read.
ListView {
    id: list
    objectName: "businessReplyNotices"
    BusinessNoticesState { id: notices }
    model: notices.replies
    visible: count > 0
    implicitHeight: visible ? Math.min(160, contentHeight) : 0
    clip: true
    spacing: 6
    boundsBehavior: Flickable.StopAtBounds
    delegate: Rectangle {
        id: row
        required property var modelData
        width: ListView.view.width
        height: Math.max(56, texts.implicitHeight + 20)
        radius: 14
        color: "#1d2f57"
        KitIcon {
            id: agent
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            name: "support_agent"
            size: 20
            color: row.modelData.read ? "#7d8fb3" : "#7fd1a3"
        }
        ColumnLayout {
            id: texts
            anchors.left: agent.right
            anchors.right: parent.right
            anchors.leftMargin: 10
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: notices.replyTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.weight: 600
            }
            Text {
                Layout.fillWidth: true
                text: row.modelData.body
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
        TapHandler { onTapped: notices.openReply(row, row.modelData.id) }
    }
}
