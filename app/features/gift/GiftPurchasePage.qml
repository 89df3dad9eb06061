import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Buying a gift: billing, term, the card's texts, language and design, the
// e-mail delivery and the payment method on one form beside (from 900 px)
// or above a live preview of the card; then the wait for the payment.
Rectangle {
    id: page
    objectName: "gift-purchase-page"
    color: Theme.pageBase
    property var gift: undefined
    property var access: undefined
    property bool storeTaken: false
    readonly property alias purchase: host
    readonly property var st: host.state
    readonly property bool wide: width >= 900

    GiftPurchaseHost { id: host }
    Component.onCompleted: host.start(page, page.gift, page.access, page.storeTaken)
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) host.appActive() }
    }

    component Tile: Rectangle {
        id: tile
        // What a screen reader announces for the tile.
        property string label: ""
        property bool selected: false
        property bool dimmed: false
        property var action: null
        default property alias content: tileBody.data
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: tileBody.implicitHeight + 20
        radius: 14
        color: selected ? "#334265E8" : "#0E1A30"
        border.width: selected ? 2 : 1
        border.color: selected ? "#4265E8" : "#24304A"
        opacity: dimmed ? 0.45 : 1
        KitTapArea {
            anchors.fill: parent
            radius: 14
            label: tile.label
            enabled: !tile.dimmed && typeof tile.action === "function"
            onClicked: tile.action()
        }
        ColumnLayout {
            id: tileBody
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 10
            spacing: 2
        }
    }
    component Caption: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#9AB0D6"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        GiftAppBar { title: I18n.t("gift_buy_title") }

        // The form.
        Flickable {
            id: scroll
            objectName: "gift-purchase-scroll"
            visible: page.st.stage === "form"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: formRow.height + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            // The form, and from 900 px the preview beside it in 6 to 5.
            Item {
                id: formRow
                width: page.wide ? Math.min(1120, scroll.width - 32) : Math.min(560, scroll.width - 32)
                height: Math.max(form.height, widePreview.visible ? widePreview.height : 0)
                x: (scroll.width - width) / 2
                y: 16
                // A positioner, not a layout: each part takes the form's width
                // and its own current height, so that a part shown late or a
                // text that wraps anew never keeps the place of a first,
                // narrower pass.
                Column {
                    id: form
                    objectName: "gift-form"
                    width: page.wide ? (formRow.width - 24) * 6 / 11 : formRow.width
                    spacing: 16

                    Text {
                        width: form.width
                        text: I18n.t("gift_buy_headline")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Caption { width: form.width; text: I18n.t("gift_buy_subtitle"); horizontalAlignment: Text.AlignHCenter }

                    GiftSection {
                        objectName: "gift-billing"
                        width: form.width
                        visible: host.billingShown
                        title: I18n.t("gift_billing_title")
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            Tile {
                                objectName: "gift-billing-once"
                                label: I18n.t("gift_billing_once")
                                selected: !host.bySubscription
                                action: function() { page.st.selectBilling(false) }
                                Text { text: "\u2740  " + I18n.t("gift_billing_once"); color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 14; font.bold: true }
                            }
                            Tile {
                                objectName: "gift-billing-subscription"
                                label: I18n.t("gift_billing_subscription")
                                dimmed: host.subscriptionDisabled
                                selected: host.bySubscription
                                action: function() { page.st.selectBilling(true) }
                                Text { text: "\u21bb  " + I18n.t("gift_billing_subscription"); color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 14; font.bold: true }
                            }
                        }
                        Caption { objectName: "gift-billing-hint"; text: host.billingHint }
                    }

                    GiftSection {
                        width: form.width
                        title: I18n.t("gift_step_term")
                        // Two terms a row on a narrow form, so that each shows its price in full.
                        GridLayout {
                            Layout.fillWidth: true
                            columns: form.width < 520 ? 2 : 4
                            rowSpacing: 8
                            columnSpacing: 8
                            Repeater {
                                model: host.terms
                                delegate: Tile {
                                    required property var modelData
                                    objectName: "gift-term-" + modelData.months
                                    label: modelData.label + ", " + modelData.price
                                    selected: modelData.selected
                                    action: function() { page.st.selectTerm(modelData.months) }
                                    Text { Layout.fillWidth: true; text: modelData.label; elide: Text.ElideRight; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 13 }
                                    Text { Layout.fillWidth: true; text: modelData.price; elide: Text.ElideRight; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 17; font.bold: true }
                                    Text { Layout.fillWidth: true; text: modelData.small; elide: Text.ElideRight; color: "#9AB0D6"; font.family: Theme.fontFamily; font.pixelSize: 12 }
                                    Text { visible: modelData.best; text: I18n.t("gift_best_value"); color: "#7FD1A3"; font.family: Theme.fontFamily; font.pixelSize: 11; font.bold: true }
                                }
                            }
                        }
                    }

                    GiftSection {
                        width: form.width
                        title: I18n.t("gift_step_details")
                        GiftTextField {
                            id: recipient
                            objectName: "gift-recipient-name"
                            Layout.fillWidth: true
                            label: I18n.t("gift_field_recipient")
                            hint: I18n.t("gift_field_recipient_hint")
                            maximumLength: host.maxName
                            editAction: function() { page.st.setTexts(recipient.text, messageField.text, sender.text) }
                        }
                        GiftTextField {
                            id: messageField
                            objectName: "gift-message"
                            Layout.fillWidth: true
                            label: I18n.t("gift_field_message")
                            hint: I18n.t("gift_field_message_hint")
                            maximumLength: host.maxMessage
                            counter: true
                            multiline: true
                            editAction: function() { page.st.setTexts(recipient.text, messageField.text, sender.text) }
                        }
                        GiftTextField {
                            id: sender
                            objectName: "gift-sender-name"
                            Layout.fillWidth: true
                            label: I18n.t("gift_field_sender")
                            hint: I18n.t("gift_field_sender_hint")
                            maximumLength: host.maxName
                            editAction: function() { page.st.setTexts(recipient.text, messageField.text, sender.text) }
                        }
                    }

                    GiftSection {
                        width: form.width
                        title: I18n.t("gift_step_look")
                        Caption { text: I18n.t("gift_field_card_language") }
                        KitComboBox {
                            id: language
                            objectName: "gift-card-language"
                            Layout.fillWidth: true
                            model: GiftKit.cardLanguages()
                            textRole: "name"
                            valueRole: "code"
                            currentIndex: Math.max(0, indexOfValue(page.st.lang))
                            onActivated: page.st.setLook(currentValue, page.st.design)
                        }
                        Caption { text: I18n.t("gift_field_design") }
                        Flow {
                            Layout.fillWidth: true
                            Layout.preferredHeight: implicitHeight
                            spacing: 8
                            Repeater {
                                model: GiftKit.designs()
                                delegate: GiftChip {
                                    required property string modelData
                                    objectName: "gift-design-" + modelData
                                    dot: GiftKit.designBadge(modelData)
                                    design: modelData
                                    label: I18n.t(({jelly: "gift_design_jelly", party: "gift_design_party",
                                                    winter: "gift_design_winter", heart: "gift_design_heart"})[modelData])
                                    selected: page.st.design === modelData
                                    action: function() { page.st.setLook(page.st.lang, modelData) }
                                }
                            }
                        }
                    }

                    ColumnLayout {
                        visible: !page.wide
                        width: form.width
                        spacing: 8
                        Caption { text: I18n.t("gift_preview_title"); horizontalAlignment: Text.AlignHCenter }
                        GiftCardView {
                            objectName: "gift-preview-narrow"
                            termMonths: page.st.term
                            lang: page.st.lang
                            design: page.st.design
                            recipientName: recipient.text
                            message: messageField.text
                            senderName: sender.text
                            preview: true

                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: Math.min(360, form.width)
                            visible: !page.wide
                        }
                    }

                    GiftSection {
                        width: form.width
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Text { text: "\u2709"; color: "#AF8ADF"; font.pixelSize: 22 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text { Layout.fillWidth: true; text: I18n.t("gift_delivery_toggle"); wrapMode: Text.Wrap; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 14; font.bold: true }
                                Caption { text: I18n.t("gift_delivery_toggle_hint") }
                            }
                            KitSwitch {
                                id: byEmail
                                objectName: "gift-delivery-switch"
                                Accessible.name: I18n.t("gift_delivery_toggle")
                                Accessible.description: I18n.t("gift_delivery_toggle_hint")
                                checked: page.st.byEmail
                                onToggled: page.st.setDelivery(checked, email.text, page.st.copyToMe)
                            }
                        }
                        GiftTextField {
                            id: email
                            objectName: "gift-delivery-email"
                            visible: page.st.byEmail
                            Layout.fillWidth: true
                            label: I18n.t("gift_field_recipient_email")
                            inputMethodHints: Qt.ImhEmailCharactersOnly
                            editAction: function() { page.st.setDelivery(true, email.text, page.st.copyToMe) }
                        }
                        Flow {
                            visible: page.st.byEmail
                            Layout.fillWidth: true
                            Layout.preferredHeight: implicitHeight
                            spacing: 8
                            GiftChip {
                                objectName: "gift-delivery-now"
                                label: I18n.t("gift_delivery_now")
                                selected: host.sendAtText === ""
                                action: function() { page.st.sendNow() }
                            }
                            GiftChip {
                                objectName: "gift-delivery-date"
                                label: host.sendAtText === "" ? I18n.t("gift_delivery_pick_date") : host.sendAtText
                                selected: host.sendAtText !== ""
                                action: function() { host.pickDate() }
                            }
                        }
                        GiftCopyToMeTile {
                            objectName: "gift-delivery-copy-me"
                            visible: page.st.byEmail
                            value: page.st.copyToMe
                            toggleAction: function(v) { page.st.setDelivery(true, email.text, v) }
                        }
                    }

                    GiftSection {
                        width: form.width
                        title: I18n.t("gift_step_payment")
                        RowLayout {
                            objectName: "gift-native-store"
                            visible: host.native
                            Text { text: host.storeName; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 15; font.bold: true }
                        }
                        Caption {
                            visible: !host.native && host.methods.length === 0
                            text: I18n.t("gift_no_methods")
                        }
                        CheckoutMethodGrid {
                            visible: !host.native && host.methods.length > 0
                            Layout.fillWidth: true
                            methods: host.methods
                            selected: page.st.method
                            busy: page.st.busy
                            selectCallback: function(id) { page.st.selectMethod(id) }
                        }
                    }

                    GiftNote { width: form.width; text: host.termsNote }
                    GiftNote {
                        objectName: "gift-purchase-error"
                        width: form.width
                        visible: page.st.error !== ""
                        text: page.st.error
                        tint: "#E57373"
                        error: true
                    }
                    GiftPrimaryButton {
                        objectName: "gift-pay"
                        width: form.width
                        icon: "gift"
                        label: host.payLabel
                        busy: page.st.busy
                        action: host.payEnabled ? function() { host.pay() } : null
                    }
                }
                ColumnLayout {
                    id: widePreview
                    visible: page.wide
                    x: form.width + 24
                    width: formRow.width - x
                    spacing: 8
                    Caption { text: I18n.t("gift_preview_title"); horizontalAlignment: Text.AlignHCenter }
                    GiftCardView {
                        objectName: "gift-preview-wide"
                        termMonths: page.st.term
                            lang: page.st.lang
                            design: page.st.design
                            recipientName: recipient.text
                            message: messageField.text
                            senderName: sender.text
                            preview: true

                        visible: page.wide
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: Math.min(380, parent.width)
                    }
                }
            }
        }

        // The wait for the payment.
        Flickable {
            id: waiting
            objectName: "gift-waiting"
            visible: page.st.stage === "waiting"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: waitColumn.implicitHeight + 48
            clip: true
            ColumnLayout {
                id: waitColumn
                width: Math.min(420, waiting.width - 32)
                x: (waiting.width - width) / 2
                y: 16
                spacing: 14
                GiftCardView {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: Math.min(260, waitColumn.width)
                    termMonths: page.st.term
                            lang: page.st.lang
                            design: page.st.design
                            recipientName: recipient.text
                            message: messageField.text
                            senderName: sender.text
                            preview: true
                }
                KitBusyIndicator {
                    visible: !page.st.resumeFailed
                    running: visible
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 32
                    implicitHeight: 32
                }
                Text {
                    visible: !page.st.resumeFailed
                    Layout.fillWidth: true
                    text: I18n.t("gift_waiting_payment")
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.bold: true
                }
                Caption {
                    visible: !page.st.resumeFailed
                    text: I18n.t("gift_waiting_payment_hint")
                    horizontalAlignment: Text.AlignHCenter
                }
                Text {
                    objectName: "gift-waiting-error"
                    visible: page.st.error !== ""
                    Layout.fillWidth: true
                    text: page.st.error
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: "#E57373"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                GiftPrimaryButton {
                    objectName: "gift-resume-retry"
                    visible: page.st.resumeFailed
                    label: I18n.t("gift_resume_retry")
                    action: function() { page.st.retryResume() }
                }
                GiftGhostButton {
                    objectName: "gift-resume-back"
                    visible: page.st.resumeFailed
                    label: I18n.t("gift_resume_back")
                    action: function() { host.leave() }
                }
                GiftPrimaryButton {
                    objectName: "gift-check-payment"
                    visible: !page.st.resumeFailed
                    label: I18n.t("gift_check_payment")
                    action: function() { page.st.checkByHand() }
                }
                GiftGhostButton {
                    objectName: "gift-reopen-payment"
                    visible: !page.st.resumeFailed && !host.native
                    label: I18n.t("gift_reopen_payment")
                    action: function() { page.st.reopenPayment() }
                }
            }
        }
    }
}
