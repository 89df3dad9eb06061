import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The inbox: announcements, delivered reminders and server notifications,
// newest first, under five filter chips; the hidden list with its pages;
// mark-all; a spinner while the first load runs and nothing is cached.
Rectangle {
    id: page
    objectName: "announcementsPage"
    color: Theme.pageBase
    property alias state: inbox

    AnnouncementsPageState {
        id: inbox
        routeNavigator: typeof navigator !== "undefined" ? navigator : null
        page: page
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    PrimaryLoading {
        objectName: "announcementsLoading"
        anchors.centerIn: parent
        size: 40
        visible: inbox.spinner
    }

    RowLayout {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        PrimaryIconButton {
            objectName: "pageBack"
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
        }
        Item { Layout.fillWidth: true }
        AppBarTitleText {
            objectName: "pageTitle"
            text: I18n.t("announcements_title")
        }
    }

    ColumnLayout {
        id: body
        visible: !inbox.spinner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        spacing: 10

        BusinessInvitationStrip {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            visible: !inbox.hiddenView && hasInvitation
        }
        BusinessReplyNotices {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            visible: !inbox.hiddenView && count > 0
        }
        PrimaryTextButton {
            objectName: "inbox-mark-all"
            Layout.fillWidth: true
            visible: !inbox.hiddenView
            enabled: inbox.markAllEnabled && !inbox.markAllBusy
            opacity: enabled ? 1 : 0.5
            label: inbox.markAllBusy ? I18n.t("notification_mark_all_working")
                                     : I18n.t("notification_mark_all_read")
            callback: function() { inbox.markAllRead() }
        }
        SecondaryTextButton {
            objectName: "inbox-hidden-toggle"
            label: (inbox.hiddenView ? "\u25cd  " + I18n.t("inbox_visible_list")
                                     : "\u2298  " + I18n.t("inbox_hidden_list"))
            callback: function() { inbox.toggleHidden() }
        }
        InboxChipFilters {
            Layout.fillWidth: true
            chips: inbox.chips
            select: function(filter) { inbox.filter = filter }
        }
        SecondaryTextButton {
            objectName: "inbox_load_more"
            visible: inbox.hiddenView && inbox.hasMore
            enabled: !inbox.loading
            opacity: enabled ? 1 : 0.5
            label: I18n.t("inbox_load_more")
            callback: function() { inbox.loadMore() }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ListView {
                id: list
                objectName: "announcementsList"
                anchors.fill: parent
                clip: true
                spacing: 12
                boundsBehavior: Flickable.DragOverBounds
                model: inbox.rows
                // Pulled down past the top: the inbox loads again.
                onDragEnded: if (contentY < -80) inbox.refresh()
                delegate: InboxCard {
                    required property var modelData
                    width: ListView.view.width
                    entry: modelData
                    hiddenView: inbox.hiddenView
                    tapped: function() { inbox.tap(modelData.identity) }
                    hideOrRestore: function() { inbox.hideOrRestore(modelData.identity) }
                }
            }
            ColumnLayout {
                objectName: "announcementsEmpty"
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 12
                visible: inbox.rows.length === 0
                KitIcon {
                    objectName: "announcementsEmptyIcon"
                    Layout.alignment: Qt.AlignHCenter
                    name: inbox.emptyIcon
                    size: 56
                    color: Theme.muted
                }
                Line {
                    objectName: "announcementsEmptyText"
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.muted
                    text: inbox.emptyText
                }
            }
        }
    }

    InboxSnackBar {
        inbox: inbox
    }
}
