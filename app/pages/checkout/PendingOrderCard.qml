import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// On top of the plans form while an unpaid order is continued: its number,
// locations, split lines, and a note when the last payment failed.
Rectangle {
    id: card
    objectName: "pending-order-card"
    // {invoiceId, locations: [{flag, label}], splitLines: [text]}
    property var summary: ({})
    property string recoveryKey: ""
    property bool showLocations: true
    property var onChange: null
    implicitHeight: column.implicitHeight + 24
    radius: 14
    color: Theme.navy
    border.color: Theme.navyBorder
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                Layout.fillWidth: true
                Text {
                    text: I18n.t("pending_order_card_title", { "invoice": card.summary.invoiceId || "" })
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: I18n.t("pending_order_card_hint")
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            UnderTextButton {
                objectName: "pending-order-change"
                visible: card.showLocations
                label: I18n.t("pending_order_card_change")
                callback: function() { if (typeof card.onChange === "function") card.onChange() }
            }
        }
        Text {
            objectName: "pending-payment-recovery-note"
            Layout.fillWidth: true
            visible: card.recoveryKey.length > 0
            wrapMode: Text.Wrap
            text: card.recoveryKey.length > 0 ? I18n.t(card.recoveryKey) : ""
            textFormat: Text.PlainText
            color: "#f7931a"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Repeater {
            model: card.showLocations ? (card.summary.locations || []) : []
            delegate: RowLayout {
                Layout.fillWidth: true
                spacing: 8
                RoundFlag {
                    visible: (modelData.flag || "").length === 2
                    code: (modelData.flag || "").toLowerCase()
                    size: 20
                }
                Text { visible: (modelData.flag || "").length !== 2; text: "\u2295"; font.pixelSize: 14 }
                Text {
                    objectName: "pending-order-location"
                    Layout.fillWidth: true
                    text: modelData.label
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }
        }
        Repeater {
            model: card.summary.splitLines || []
            delegate: RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text { text: "↳"; color: Theme.accentLight; font.pixelSize: 14 }
                Text {
                    objectName: "pending-order-split-line"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: modelData
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
        }
    }
}
