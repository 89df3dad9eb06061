import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The selected service's server operation: what runs, its timing and what
// it means; dismissible. A late one reports itself as seen once per episode.
Rectangle {
    id: card
    objectName: "operation-card"
    property var notice: null
    readonly property bool shown: notice !== null && notice.active

    visible: shown
    implicitWidth: Math.min(420, parent ? parent.width : 420)
    implicitHeight: shown ? content.implicitHeight + 24 : 0
    radius: 14
    color: Qt.rgba(accentColor.r, accentColor.g, accentColor.b, 0.10)
    border.width: 1
    border.color: Qt.rgba(accentColor.r, accentColor.g, accentColor.b, 0.55)
    readonly property color accentColor: notice ? notice.accent : "#6F93FF"

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 40
            implicitHeight: 40
            radius: 20
            color: Qt.rgba(card.accentColor.r, card.accentColor.g, card.accentColor.b, 0.16)
            OperationSpinner {
                anchors.centerIn: parent
                size: 20
                stroke: 2.2
                color: card.accentColor
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                Layout.fillWidth: true
                text: card.notice ? card.notice.title : ""
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Text {
                objectName: "operation-card-timing"
                Layout.fillWidth: true
                visible: text.length > 0
                text: card.notice ? card.notice.timing : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: card.accentColor
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            Text {
                Layout.fillWidth: true
                text: card.notice ? card.notice.detail : ""
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            NoticeTextButton {
                objectName: "operation-card-support"
                Layout.alignment: Qt.AlignRight
                visible: card.notice !== null && card.notice.offersSupport
                label: I18n.strings["vpn_provisioning_contact_support"] || "vpn_provisioning_contact_support"
                tint: "#FFA25C"
                callback: function() { card.notice.askSupport() }
            }
        }
        CardCloseButton {
            Layout.alignment: Qt.AlignTop
            size: 32
            key: "operation-card-dismiss"
            callback: function() { card.notice.dismiss() }
        }
    }

    NoticeImpression {
        target: card
        enabled: card.shown && card.notice.late
        reason: card.notice ? card.notice.lateReason : ""
        severity: "warning"
        presentation: "card"
        identity: card.notice ? card.notice.noticeKey : []
        serviceId: card.notice ? card.notice.serviceId : ""
        relevance: function() { return card.notice !== null && card.notice.reportLate }
    }
}
