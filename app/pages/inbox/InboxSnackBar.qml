import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The inbox's snack bar: the last message its state gave, with an action
// when it has one. An error dismisses itself after 4 s and reports itself as
// a seen notice while its gate holds; the hide message stays until its undo
// is used or it is closed.
Item {
    id: host
    property var inbox: null
    readonly property var snack: inbox ? inbox.snack : ({})
    property bool opened: false
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    height: opened ? frame.height + 24 : 0
    z: 10

    onSnackChanged: {
        if (!snack || snack.serial === undefined) return
        opened = true
        if (snack.persistent) hideTimer.stop(); else hideTimer.restart()
    }
    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: host.opened = false
    }

    Rectangle {
        id: frame
        objectName: "inboxSnackBar"
        visible: host.opened
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 32, 480)
        height: row.implicitHeight + 24
        radius: 10
        color: "#2a3246"
        RowLayout {
            id: row
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 14
            spacing: 8
            Text {
                id: message
                objectName: "inboxSnackBarText"
                Layout.fillWidth: true
                text: host.snack.text || ""
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            SecondaryTextButton {
                objectName: "inboxSnackBarAction"
                visible: (host.snack.action || "") !== ""
                label: host.snack.action || ""
                callback: function() {
                    host.opened = false
                    host.inbox.snackAction()
                }
            }
            PrimaryIconButton {
                objectName: "inboxSnackBarClose"
                visible: host.snack.persistent === true
                icon: "close"
                tooltip: I18n.t("close")
                callback: function() { host.opened = false }
            }
        }
    }
    NoticeImpression {
        target: message
        enabled: host.opened && host.snack.error === true
        reason: host.snack.key || ""
        severity: "error"
        presentation: "snackbar"
        screen: "AnnouncementsPage"
        identity: host.snack.identity || []
        relevance: function() { return host.inbox.snackRelevant() }
    }
}
