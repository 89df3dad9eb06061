import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The free users' community invitation; its state decides whether it shows.
Item {
    id: card
    property string serviceId: ""
    objectName: "free-community-" + serviceId
    visible: cardState.shown
    implicitHeight: visible ? panel.implicitHeight : 0

    FreeCommunityCardState {
        id: cardState
        serviceId: card.serviceId
    }
    component LinkButton: TvFocusRing {
        id: link
        property string label
        property var callback: null
        implicitWidth: linkText.implicitWidth + 16
        implicitHeight: 36
        radius: 8
        Text {
            id: linkText
            anchors.centerIn: parent
            text: link.label
            textFormat: Text.PlainText
            color: "#8E7EFF"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: true
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: link.callback()
        }
    }
    Rectangle {
        id: panel
        width: parent.width
        implicitHeight: column.implicitHeight + 28
        radius: 16
        color: "#172744"
        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 14
            spacing: 6
            Text {
                Layout.fillWidth: true
                text: I18n.t("free_community_title")
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.bold: true
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: I18n.t("free_community_text")
                textFormat: Text.PlainText
                color: "#c8d3e6"
                font.family: Theme.fontFamily
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                LinkButton { objectName: "free-community-telegram"; label: "Telegram"; callback: function() { cardState.telegram() } }
                LinkButton { objectName: "free-community-invite"; label: I18n.t("free_community_invite"); callback: function() { cardState.inviteFriends() } }
                LinkButton { objectName: "free-community-dismiss"; label: I18n.t("free_community_dismiss"); callback: function() { cardState.close() } }
            }
        }
    }
}
