import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The home notice about suspended services ({title, body, renewId, showAll}
// from the view model), tinted in the amber of a suspended service.
Rectangle {
    id: card
    objectName: "suspended-banner"
    property var notice: ({})
    property var renew: null      // takes the service id
    property var dismiss: null
    property var showAll: null
    readonly property color amber: "#ffb86b"

    width: Math.min(parent ? parent.width : 420, 420)
    implicitHeight: content.implicitHeight + 28
    radius: 18
    color: Qt.alpha(amber, 0.10)
    border.width: 1
    border.color: Qt.alpha(amber, 0.45)

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            KitIcon { name: "pause"; size: 20; color: card.amber; Layout.alignment: Qt.AlignTop }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: card.notice.title || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    objectName: "suspended-banner-body"
                    Layout.fillWidth: true
                    text: card.notice.body || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    color: "#dce6fa"
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            CardCloseButton {
                objectName: "suspended-banner-dismiss"
                Layout.alignment: Qt.AlignTop
                callback: card.dismiss
            }
        }
        RowLayout {
            spacing: 10
            PrimaryTextButton {
                objectName: "suspended-banner-renew"
                // Shown only where a renewal has a page to open.
                visible: !!card.renew
                label: I18n.strings["suspended_renew"] || "suspended_renew"
                implicitWidth: 140
                implicitHeight: 40
                callback: card.renew ? function() { card.renew(card.notice.renewId) } : null
            }
            SecondaryTextButton {
                objectName: "suspended-banner-show"
                visible: !!card.notice.showAll
                label: I18n.strings["suspended_show_all"] || "suspended_show_all"
                implicitHeight: 40
                callback: card.showAll
            }
        }
    }
}
