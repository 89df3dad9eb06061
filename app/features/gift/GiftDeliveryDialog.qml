import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The e-mail delivery of a gift's code: the address, now or at a chosen
// time, and a copy to the buyer. Closes with {email, copyToMe, at} (at in
// milliseconds since the epoch, -1 for now), or with nothing.
DialogFrame {
    id: dialog
    objectName: "gift-delivery-dialog"
    property string email: ""
    property bool copyToMe: false
    width: Math.min(parent ? parent.width - 48 : 380, 380)
    // It exists to take the address: typing goes there at once.
    onOpened: address.input.forceActiveFocus()

    GiftDeliveryDialogState {
        id: delivery
        context: dialog.contentItem
        copyToMe: dialog.copyToMe
    }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: I18n.t("gift_delivery_dialog_title")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.bold: true
        }
        GiftTextField {
            id: address
            objectName: "gift-delivery-dialog-email"
            Layout.fillWidth: true
            label: I18n.t("gift_field_recipient_email")
            text: dialog.email
            inputMethodHints: Qt.ImhEmailCharactersOnly
        }
        RowLayout {
            spacing: 8
            GiftChip {
                objectName: "gift-delivery-dialog-now"
                label: I18n.t("gift_delivery_now")
                selected: delivery.atText === ""
                action: function() { delivery.now() }
            }
            GiftChip {
                objectName: "gift-delivery-dialog-date"
                label: delivery.atText === "" ? I18n.t("gift_delivery_pick_date") : delivery.atText
                selected: delivery.atText !== ""
                action: function() { delivery.pick() }
            }
        }
        GiftCopyToMeTile {
            objectName: "gift-delivery-dialog-copy-me"
            value: delivery.copyToMe
            toggleAction: function(v) { delivery.copyToMe = v }
        }
        Text {
            visible: delivery.error !== ""
            Layout.fillWidth: true
            text: delivery.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#E57373"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        // Halves of the row: the filled button's own width would take it all.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            GiftGhostButton {
                objectName: "gift-delivery-dialog-cancel"
                Layout.preferredWidth: 1
                label: I18n.t("cancel")
                action: function() { dialog.choose(undefined) }
            }
            GiftPrimaryButton {
                objectName: "gift-delivery-dialog-ok"
                Layout.preferredWidth: 1
                label: I18n.t("gift_delivery_send")
                action: function() {
                    const choice = delivery.submit(address.text)
                    if (choice.email !== undefined) dialog.choose(choice)
                }
            }
        }
    }
}
