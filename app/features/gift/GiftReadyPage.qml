import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// One gift: the card beside (from 900 px) or above its actions: the code,
// the share targets and the e-mail delivery of a paid gift, resuming or
// deleting an unpaid one, the refund and the recurring panel. Pulling the
// list down reloads the gift.
Rectangle {
    id: page
    objectName: "gift-ready-page"
    color: Theme.pageBase
    property var gift
    property bool justPaid: false
    readonly property alias ready: host
    readonly property var st: host.state
    readonly property bool wide: width >= 900

    GiftReadyHost { id: host }
    Component.onCompleted: host.start(page, page.gift, page.justPaid)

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
        GiftAppBar { title: page.st.title }
        Flickable {
            id: scroll
            objectName: "gift-ready-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: Math.max(height + 1, body.implicitHeight + 48)
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -64 && !host.refreshing) host.refresh()
            KitBusyIndicator {
                visible: host.refreshing
                running: visible
                anchors.horizontalCenter: parent.horizontalCenter
                y: 4
                implicitWidth: 28
                implicitHeight: 28
            }
            GridLayout {
                id: body
                columns: page.wide ? 2 : 1
                width: page.wide ? Math.min(1080, scroll.width - 32) : Math.min(520, scroll.width - 32)
                x: (scroll.width - width) / 2
                y: 16
                columnSpacing: 24
                rowSpacing: 16
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 5
                    Layout.alignment: Qt.AlignTop
                    spacing: 16
                ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            visible: host.celebrate
                            Layout.alignment: Qt.AlignHCenter
                            text: "\u2605"
                            color: "#F2C46D"
                            font.pixelSize: 34
                        }
                        Text {
                            objectName: "gift-ready-headline"
                            Layout.fillWidth: true
                            text: host.headline
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 22
                            font.bold: true
                        }
                        Caption { text: host.subline; horizontalAlignment: Text.AlignHCenter }
                    }
                GiftCardView {
                        objectName: "gift-ready-card"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: Math.min(page.wide ? 380 : 340, body.width)
                        termMonths: host.card.termMonths
                        lang: host.card.lang
                        design: host.card.design
                        recipientName: host.card.recipientName
                        message: host.card.message
                        senderName: host.card.senderName
                        animate: true
                        unpaid: host.unpaidCard
                    }
                }
            ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 6
                    Layout.alignment: Qt.AlignTop
                    spacing: 14
                    // Unpaid.
                    GiftNote { visible: host.kind === "pending"; text: I18n.t("gift_unpaid_hint"); tint: "#F2C46D" }
                    GiftPrimaryButton {
                        objectName: "gift-pay"
                        visible: host.kind === "pending"
                        icon: "vpn_lock"
                        label: I18n.t("gift_pay_button")
                        busy: page.st.busy
                        action: function() { host.resumePayment() }
                    }
                    GiftGhostButton {
                        objectName: "gift-delete"
                        visible: host.kind === "pending"
                        label: I18n.t("gift_delete_button")
                        textColor: "#E57373"
                        action: page.st.busy ? null : function() { host.removeUnpaid() }
                    }
                    // Paid, with a code.
                    Rectangle {
                        objectName: "gift-code-box"
                        visible: host.kind === "shareable"
                        Layout.fillWidth: true
                        implicitHeight: 72
                        radius: 14
                        color: "#0E1A30"
                        border.width: 1
                        border.color: "#24304A"
                        ColumnLayout {
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.leftMargin: 14
                            spacing: 2
                            Text { text: I18n.t("gift_code_label"); color: "#9AB0D6"; font.family: Theme.fontFamily; font.pixelSize: 12 }
                            TextEdit {
                                objectName: "gift-code"
                                text: host.code
                                readOnly: true
                                selectByMouse: true
                                LayoutMirroring.enabled: false
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 20
                                font.weight: Font.ExtraBold
                                font.letterSpacing: 1.2
                            }
                        }
                        PrimaryIconButton {
                            objectName: "gift-code-copy"
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            icon: "swap"
                            tooltip: I18n.t("gift_ch_copy_code")
                            callback: function() { host.share("copy_code") }
                        }
                    }
                    Loader {
                        Layout.fillWidth: true
                        active: host.recurring && host.kind !== "pending"
                        visible: active
                        sourceComponent: GiftRecurringPanel {
                            gift: host.gift
                            onGiftUpdated: (g) => host.recurringChanged(g)
                            onMessage: (text) => host.say(text)
                        }
                    }
                    GiftSection {
                        visible: host.kind === "shareable"
                        title: I18n.t("gift_send_title")
                        Item {
                            id: shareArea
                            readonly property int columns: width >= 520 ? 5 : 4
                            Layout.fillWidth: true
                            implicitHeight: shareGrid.height
                        Grid {
                            id: shareGrid
                            width: shareArea.width
                            columns: shareArea.columns
                            columnSpacing: 8
                            rowSpacing: 12
                            Repeater {
                                model: [
                                    {wire: "telegram", label: "Telegram", literal: true, icon: "\u27a4", color: "#2AABEE", ink: "#0B1530"},
                                    {wire: "whatsapp", label: "WhatsApp", literal: true, icon: "\u2706", color: "#25D366", ink: "#0B1530"},
                                    {wire: "viber", label: "Viber", literal: true, icon: "\u260e", color: "#7360F2"},
                                    {wire: "signal", label: "Signal", literal: true, icon: "\u2637", color: "#3A76F0"},
                                    {wire: "email", label: "gift_ch_email", literal: false, icon: "\u2709", color: "#E07A5F", ink: "#0B1530"},
                                    {wire: "copy_link", label: "gift_ch_copy_link", literal: false, icon: "\u2197", color: "#4265E8"},
                                    {wire: "copy_code", label: "gift_ch_copy_code", literal: false, icon: "#", color: "#4265E8"},
                                    {wire: "qr", label: "gift_ch_qr", literal: false, icon: "\u25a6", color: "#AF8ADF", ink: "#0B1530"},
                                    {wire: "system", label: "gift_ch_more", literal: false, icon: "\u2934", color: "#5B6B8C"}
                                ]
                                delegate: Item {
                                        id: tile
                                        required property var modelData
                                        objectName: "gift-share-" + modelData.wire
                                        width: (shareArea.width - (shareArea.columns - 1) * 8) / shareArea.columns
                                        height: 48 + 6 + 30
                                        Rectangle {
                                            anchors.horizontalCenter: parent.horizontalCenter
                                            width: 48
                                            height: 48
                                            radius: 24
                                            color: tile.modelData.color
                                            // A light circle takes a dark glyph, so that the mark stands out of it.
                                            Text { anchors.centerIn: parent; text: tile.modelData.icon; color: tile.modelData.ink || "white"; font.pixelSize: 22 }
                                        }
                                        Text {
                                            anchors.bottom: parent.bottom
                                            width: parent.width
                                            height: 30
                                            text: tile.modelData.literal ? tile.modelData.label : I18n.t(tile.modelData.label)
                                            textFormat: Text.PlainText
                                            wrapMode: Text.Wrap
                                            maximumLineCount: 2
                                            elide: Text.ElideRight
                                            horizontalAlignment: Text.AlignHCenter
                                            color: Theme.white
                                            font.family: Theme.fontFamily
                                            font.pixelSize: 12
                                            font.weight: Font.DemiBold
                                        }
                                        KitTapArea {
                                            anchors.fill: parent
                                            radius: 12
                                            label: tile.modelData.literal ? tile.modelData.label : I18n.t(tile.modelData.label)
                                            onClicked: host.share(tile.modelData.wire)
                                        }
                                    }
                            }
                        }
                        }
                    }
                    GiftSection {
                        visible: host.kind === "shareable"
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Text { text: "\u2709"; color: "#AF8ADF"; font.pixelSize: 22 }
                            Text {
                                objectName: "gift-delivery-line"
                                Layout.fillWidth: true
                                text: page.st.deliveryLine
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                lineHeight: 1.4
                            }
                            Text {
                                objectName: host.deliveryCancels ? "gift-delivery-cancel" : "gift-delivery-schedule"
                                text: I18n.t(host.deliveryButton)
                                color: "#8FA9FF"
                                opacity: page.st.busy ? 0.45 : 1
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                font.bold: true
                                KitTapArea {
                                    anchors.fill: parent
                                    anchors.margins: -6
                                    enabled: !page.st.busy
                                    label: I18n.t(host.deliveryButton)
                                    onClicked: host.delivery()
                                }
                            }
                        }
                    }
                    GiftNote { visible: host.kind === "shareable"; text: host.readyNote }
                    GiftNote { visible: host.kind === "other"; text: host.statusLine; tint: host.statusColor }
                    GiftGhostButton {
                        objectName: "gift-refund"
                        visible: host.kind !== "pending" && host.refundable
                        label: I18n.t("gift_refund_button")
                        action: page.st.busy ? null : function() { host.refund() }
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "gift-toast"
        visible: page.st.toast !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 48, toastText.implicitWidth + 32)
        height: toastText.implicitHeight + 20
        radius: 12
        color: "#13233F"
        border.width: 1
        border.color: "#24304A"
        Text {
            id: toastText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, page.width - 80)
            text: page.st.toast
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }
}
