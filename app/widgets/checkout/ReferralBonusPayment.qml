import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Pays part or all of an order from the referral balance (dollars); shows
// nothing without a balance or a total.
Rectangle {
    id: card
    property real balance: 0
    property real total: 0
    property bool useBonus: false
    property bool busy: false
    property var changeCallback: null

    readonly property var split: CheckoutKit.referralBonus(balance, total)

    objectName: "referral-bonus"
    visible: balance > 0 && total > 0
    implicitHeight: visible ? content.implicitHeight + 24 : 0
    radius: 12
    color: "#0fffffff"
    border.width: 1
    border.color: useBonus ? Theme.accentBlue : Theme.navyBorder

    component Line: RowLayout {
        id: line
        property string label
        property string amount
        Layout.fillWidth: true
        visible: card.useBonus
        Text {
            Layout.fillWidth: true
            text: line.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Text {
            objectName: line.objectName + "-amount"
            text: line.amount
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }
    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            KitCheckBox {
                objectName: "bonus-use"
                checked: card.useBonus
                enabled: !card.busy
                onToggled: if (typeof card.changeCallback === "function") card.changeCallback(checked === true)
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: I18n.t("bonus_use")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: 600
                }
                Text {
                    objectName: "bonus-available"
                    Layout.fillWidth: true
                    text: I18n.t("bonus_available", { "amount": CheckoutKit.money(card.balance) })
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
        }
        Line {
            objectName: "bonus-from-balance"
            label: I18n.t("bonus_from_balance")
            amount: card.split.fromBalance
        }
        Line {
            objectName: "bonus-cash"
            label: I18n.t("bonus_cash")
            amount: card.split.cash
        }
        Line {
            objectName: "bonus-after"
            label: I18n.t("bonus_after")
            amount: card.split.after
        }
        Text {
            objectName: "bonus-hint"
            visible: card.useBonus
            Layout.fillWidth: true
            text: card.split.full ? I18n.t("bonus_full_hint") : I18n.t("bonus_partial_hint")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
    }
}
