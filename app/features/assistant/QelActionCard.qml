import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One action under a message: its title, description and details, the pay
// button of a payable result, then its buttons or status.
Rectangle {
    id: card
    required property var card
    required property QtObject qel
    objectName: "qel-card-" + card.id
    implicitHeight: column.implicitHeight + 24
    radius: 14
    color: "#16213b"
    border.color: "#2a3756"

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6
        Text {
            Layout.fillWidth: true
            text: card.card.title
            textFormat: Text.PlainText
            color: Theme.white
            font.pixelSize: 14
            font.bold: true
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            visible: text.length > 0
            text: card.card.description
            textFormat: Text.PlainText
            color: Theme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Repeater {
            model: card.card.details
            delegate: Text {
                required property string modelData
                Layout.fillWidth: true
                text: modelData
                textFormat: Text.PlainText
                color: Theme.accentLight
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        SecondaryTextButton {
            objectName: "qel-card-pay-" + card.card.id
            visible: card.card.payLabel.length > 0
            label: card.card.payLabel
            callback: card.qel.paying ? null : function() { card.qel.pay(card.card.id) }
        }
        RowLayout {
            visible: card.card.state === "pending"
            spacing: 8
            PrimaryTextButton {
                objectName: "qel-card-primary-" + card.card.id
                Layout.fillWidth: true
                Layout.maximumWidth: 220
                implicitHeight: 40
                fontSize: 14
                label: card.card.primaryLabel || ""
                callback: card.qel.busy ? null : function() { card.qel.primary(card.card.id) }
            }
            SecondaryTextButton {
                objectName: "qel-card-cancel-" + card.card.id
                visible: card.card.cancellable === true
                label: I18n.t("qel_cancel")
                callback: card.qel.busy ? null : function() { card.qel.cancelAction(card.card.id) }
            }
        }
        Text {
            id: statusNote
            objectName: "qel-card-status-" + card.card.id
            visible: card.card.state !== "pending"
            Layout.fillWidth: true
            text: card.card.statusText || ""
            textFormat: Text.PlainText
            color: card.card.state === "uncertain" ? "#ffb74d" : Theme.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
            NoticeImpression {
                target: statusNote
                enabled: statusNote.visible && card.card.state === "uncertain"
                reason: "qel_action_uncertain"
                severity: "warning"
                presentation: "inline"
                screen: "QelWorkspace"
                readonly property int revision: card.card.noticeRevision || 0
                readonly property int epoch: card.qel.epoch
                identity: [revision, epoch, card.card.noticeIdentity || 0]
                relevance: function() { return card.qel.noticeCurrent(revision, epoch) }
            }
        }
    }
}
