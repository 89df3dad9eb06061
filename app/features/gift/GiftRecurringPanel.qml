import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// A gift's recurring payment: its state, the periods paid, a hint (full form
// only) and, where it can be cancelled, the cancel control.
Item {
    id: panel
    property var gift
    property bool compact: false
    signal giftUpdated(var gift)
    signal message(string text)

    Layout.fillWidth: true
    implicitHeight: compact ? row.implicitHeight : full.implicitHeight

    GiftRecurringHost {
        id: host
        gift: panel.gift
        context: panel
        onGiftUpdated: (g) => panel.giftUpdated(g)
        onMessage: (text) => panel.message(text)
    }

    Flow {
        id: row
        objectName: "gift-recurring-row"
        visible: panel.compact
        width: parent.width
        spacing: 8
        Rectangle {
                objectName: "gift-recurring-state"
                implicitWidth: chipRow.implicitWidth + 16
                implicitHeight: 24
                radius: 12
                color: host.stateTint
                RowLayout {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 4
                    Text { text: "\u21bb"; color: host.stateColor; font.pixelSize: 13 }
                    Text {
                        text: host.stateLabel
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: host.stateColor
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        font.bold: true
                    }
                }
            }
        Text {
            objectName: "gift-recurring-periods"
            height: 24
            verticalAlignment: Text.AlignVCenter
            text: host.periods
            color: "#9AB0D6"
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        Text {
            objectName: "gift-row-recurring-cancel-" + host.giftId
            visible: host.cancelable
            height: 24
            verticalAlignment: Text.AlignVCenter
            text: I18n.t("gift_recurring_cancel")
            color: "#E57373"
            opacity: host.busy ? 0.45 : 1
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.bold: true
            KitTapArea {
                anchors.fill: parent
                enabled: !host.busy
                label: I18n.t("gift_recurring_cancel")
                onClicked: host.cancel()
            }
        }
    }

    GiftSection {
        id: full
        objectName: "gift-recurring"
        visible: !panel.compact
        width: parent.width
        title: I18n.t("gift_recurring_title")
        RowLayout {
            spacing: 10
            Rectangle {
                    objectName: "gift-recurring-state"
                    implicitWidth: chipRow2.implicitWidth + 16
                    implicitHeight: 24
                    radius: 12
                    color: host.stateTint
                    RowLayout {
                        id: chipRow2
                        anchors.centerIn: parent
                        spacing: 4
                        Text { text: "\u21bb"; color: host.stateColor; font.pixelSize: 13 }
                        Text {
                            text: host.stateLabel
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: host.stateColor
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            font.bold: true
                        }
                    }
                }
            Text {
                objectName: "gift-recurring-periods"
                text: host.periods
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
        }
        Text {
            objectName: "gift-recurring-hint"
            Layout.fillWidth: true
            text: host.hint
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#9AB0D6"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        GiftGhostButton {
            objectName: "gift-recurring-cancel"
            visible: host.cancelable
            label: I18n.t("gift_recurring_cancel")
            textColor: "#E57373"
            action: host.busy ? null : function() { host.cancel() }
        }
    }
}
