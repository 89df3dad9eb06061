import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The payout request: amount, method chips and destination; it closes with
// true once the request went through, with nothing when dismissed.
DialogFrame {
    id: sheet
    objectName: "referral-payout-sheet"
    // It exists to take the amount: typing goes there at once.
    onOpened: amountField.input.forceActiveFocus()
    property real balance: 0
    property real minPayout: 10
    readonly property var methodKeys: ({ "card": "referral_payout_method_card",
                                         "crypto": "referral_payout_method_crypto",
                                         "paypal": "referral_payout_method_paypal" })

    ReferralPayoutSheetState {
        id: payout
        balance: sheet.balance
        minPayout: sheet.minPayout
        onSubmitted: sheet.choose(true)
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    contentItem: ColumnLayout {
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 40; height: 4; radius: 2
            color: "#30466B"
        }
        Line { text: I18n.t("referral_payout_title"); font.pixelSize: 18; font.weight: 600 }
        Line { objectName: "referral-payout-available"; text: payout.available; color: "#9AB0D6" }
        PrimaryTextField {
            id: amountField
            objectName: "referral-payout-amount"
            Layout.fillWidth: true
            label: I18n.t("referral_payout_amount")
            hint: I18n.t("referral_payout_amount")
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            text: payout.amount
            onTextChanged: payout.amount = text
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: ["card", "crypto", "paypal"]
                delegate: Rectangle {
                    required property string modelData
                    objectName: "referral-payout-method-" + modelData
                    readonly property bool selected: payout.method === modelData
                    Layout.fillWidth: true
                    implicitHeight: 36
                    radius: 18
                    color: selected ? "#4265E8" : "#0E192D"
                    border.width: 1
                    border.color: selected ? "#4265E8" : "#30466B"
                    Text {
                        anchors.centerIn: parent
                        text: I18n.t(sheet.methodKeys[modelData])
                        color: parent.selected ? Theme.white : "#9AB0D6"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    KitTapArea {
                        anchors.fill: parent
                        radius: 18
                        label: I18n.t(sheet.methodKeys[modelData])
                        onClicked: payout.method = modelData
                    }
                }
            }
        }
        PrimaryTextField {
            objectName: "referral-payout-destination"
            Layout.fillWidth: true
            label: payout.destinationHint
            hint: payout.destinationHint
            text: payout.destination
            onTextChanged: payout.destination = text
        }
        Line {
            objectName: "referral-payout-error"
            visible: payout.error.length > 0
            text: payout.error
            color: "#E5484D"
        }
        Rectangle {
            objectName: "referral-payout-submit"
            Layout.fillWidth: true
            implicitHeight: 48
            radius: 14
            color: "#4265E8"
            opacity: payout.submitting ? 0.7 : 1
            Text {
                anchors.centerIn: parent
                visible: !payout.submitting
                text: I18n.t("referral_payout_submit")
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.weight: 600
            }
            PrimaryLoading { anchors.centerIn: parent; size: 22; visible: payout.submitting }
            KitTapArea {
                anchors.fill: parent
                radius: 14
                enabled: !payout.submitting
                label: I18n.t("referral_payout_submit")
                onClicked: payout.submit()
            }
        }
        Line { text: I18n.t("referral_payout_manual_hint"); color: "#9AB0D6"; font.pixelSize: 11 }
    }
}
