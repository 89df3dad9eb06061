import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The inbox: the account's notifications, newest first, unread ones marked;
// a spinner while the first fetch runs, an empty text, and an error state
// with a retry.
Rectangle {
    id: page
    objectName: "announcementsPage"
    color: Theme.pageBase

    AnnouncementsPageState { id: inbox }
    Component.onCompleted: inbox.load()

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    ColumnLayout {
        id: head
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 8
        SecondaryTextButton {
            objectName: "pageBack"
            label: I18n.t("close")
            callback: function() { navigator.pop() }
        }
        Line {
            objectName: "pageTitle"
            text: I18n.t("announcements_title")
            font.pixelSize: 22
            font.bold: true
        }
    }

    PrimaryLoading {
        objectName: "announcementsLoading"
        anchors.centerIn: parent
        size: 40
        visible: inbox.loading && inbox.entries.length === 0
    }

    ColumnLayout {
        objectName: "announcementsError"
        z: 1  // above the list, which takes the presses where it lies
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        visible: !inbox.loading && inbox.error.length > 0
        Line {
            objectName: "announcementsErrorText"
            horizontalAlignment: Text.AlignHCenter
            text: inbox.error
        }
        SecondaryTextButton {
            objectName: "announcementsRetry"
            Layout.alignment: Qt.AlignHCenter
            label: I18n.t("try_again")
            callback: function() { inbox.load() }
        }
    }

    Line {
        objectName: "announcementsEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        color: Theme.muted
        visible: !inbox.loading && inbox.error.length === 0 && inbox.entries.length === 0
        text: I18n.t("announcements_empty")
    }

    ListView {
        objectName: "announcementsList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: head.bottom
        anchors.bottom: parent.bottom
        anchors.margins: 16
        clip: true
        spacing: 8
        model: inbox.entries
        delegate: Rectangle {
            required property var modelData
            objectName: "announcementRow-" + modelData.id
            width: ListView.view.width
            height: rowColumn.implicitHeight + 24
            radius: 12
            color: Theme.navy
            border.width: 1
            border.color: modelData.unread ? Theme.accentBlue : Theme.navyBorder
            ColumnLayout {
                id: rowColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    Rectangle {
                        objectName: "announcementUnread-" + modelData.id
                        visible: modelData.unread
                        width: 8; height: 8; radius: 4
                        color: Theme.redAccent
                    }
                    Line {
                        objectName: "announcementTitle-" + modelData.id
                        text: modelData.title
                        font.bold: true
                        font.pixelSize: 16
                    }
                }
                Line {
                    objectName: "announcementDate-" + modelData.id
                    text: modelData.date
                    color: Theme.muted
                    font.pixelSize: 12
                }
                Line {
                    objectName: "announcementBody-" + modelData.id
                    text: modelData.body
                }
            }
        }
    }
}
