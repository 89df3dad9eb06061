import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One inbox row: the icon tile, the title (bold while unread), the
// hide-or-restore button, the unread dot, the preview and the time.
TvFocusRing {
    id: card
    property var entry: ({})
    property bool hiddenView: false
    property var tapped: null
    property var hideOrRestore: null
    objectName: "inbox-row-" + entry.identity
    implicitHeight: content.implicitHeight + 24
    radius: 14

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.navy
        border.width: 1
        border.color: card.entry.unread ? Theme.accentBlue : Theme.navyBorder
    }
    MouseArea {
        anchors.fill: parent
        enabled: !card.entry.busy
        onClicked: if (typeof card.tapped === "function") card.tapped()
    }
    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignTop
            width: 40; height: 40; radius: 10
            color: "#1affffff"
            KitIcon {
                objectName: "inbox-icon-" + card.entry.identity
                anchors.centerIn: parent
                name: card.entry.icon
                size: 22
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "inbox-title-" + card.entry.identity
                    Layout.fillWidth: true
                    text: card.entry.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: card.entry.unread
                }
                Item {
                    width: 36; height: 36
                    PrimaryIconButton {
                        objectName: "inbox-" + (card.hiddenView ? "restore" : "hide") + "-" + card.entry.identity
                        anchors.fill: parent
                        visible: !card.entry.busy
                        icon: card.hiddenView ? "refresh" : "close"
                        tooltip: I18n.t(card.hiddenView ? "inbox_restore" : "inbox_hide")
                        callback: function() { if (typeof card.hideOrRestore === "function") card.hideOrRestore() }
                    }
                    PrimaryLoading {
                        objectName: "inbox-busy-" + card.entry.identity
                        anchors.centerIn: parent
                        visible: card.entry.busy
                        size: 18
                    }
                }
                Rectangle {
                    objectName: "inbox-unread-" + card.entry.identity
                    visible: card.entry.unread
                    width: 8; height: 8; radius: 4
                    color: Theme.redAccent
                }
            }
            Text {
                objectName: "inbox-preview-" + card.entry.identity
                Layout.fillWidth: true
                text: card.entry.preview
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.white
                opacity: 0.85
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            Text {
                objectName: "inbox-when-" + card.entry.identity
                text: card.entry.when
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }
}
