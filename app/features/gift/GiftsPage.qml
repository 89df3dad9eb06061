import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The gifts hub: buying a gift (or why none can be bought here), opening a
// typed code, and the account's own gifts with what fits each. Pulling the
// column down reloads it.
Rectangle {
    id: page
    objectName: "gifts-page"
    color: Theme.pageBase
    readonly property alias gifts: host
    readonly property var st: host.state
    readonly property bool wide: width >= 900
    property string snack: ""

    GiftsHost {
        id: host
        onMessage: (text, replace) => { page.snack = text; snackTimer.restart() }
    }
    Component.onCompleted: host.start(page)
    Timer { id: snackTimer; interval: 3000; onTriggered: page.snack = "" }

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
        GiftAppBar { title: I18n.t("gift_hub_title") }
        KitBusyIndicator {
            objectName: "gifts-loading"
            visible: page.st.loading
            running: visible
            Layout.alignment: Qt.AlignCenter
            Layout.fillHeight: true
        }
        Flickable {
            id: scroll
            objectName: "gifts-scroll"
            visible: !page.st.loading
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: Math.max(height + 1, column.implicitHeight + 48)
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -64) host.reload()
            ColumnLayout {
                id: column
                width: Math.min(page.wide ? 880 : 560, scroll.width - 32)
                x: (scroll.width - width) / 2
                y: 16
                spacing: 16

                GiftSection {
                    objectName: "gift-hub-banner"
                    visible: page.st.allowed
                    GridLayout {
                        Layout.fillWidth: true
                        columns: page.wide ? 2 : 1
                        columnSpacing: 20
                        rowSpacing: 12
                        GiftCardView {
                            Layout.alignment: page.wide ? Qt.AlignVCenter : Qt.AlignHCenter
                            Layout.preferredWidth: page.wide ? 280 : 220
                            termMonths: 3
                            lang: GiftKit.appLanguage()
                            design: "jelly"
                            animate: true
                            preview: true
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Text {
                                Layout.fillWidth: true
                                text: I18n.t("gift_hero_title")
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                horizontalAlignment: page.wide ? Text.AlignLeft : Text.AlignHCenter
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 20
                                font.bold: true
                            }
                            Caption {
                                text: I18n.t("gift_hero_body")
                                horizontalAlignment: page.wide ? Text.AlignLeft : Text.AlignHCenter
                            }
                            GiftPrimaryButton {
                                objectName: "gift-hub-buy"
                                icon: "gift"
                                label: I18n.t("gift_buy_button")
                                action: function() { host.buy() }
                            }
                        }
                    }
                }

                GiftSection {
                    objectName: "gift-purchase-availability"
                    visible: !page.st.allowed
                    title: I18n.t("gift_buy_button")
                    Caption { text: I18n.t(host.availabilityKey) }
                    GiftGhostButton {
                        objectName: "gift-catalog-retry"
                        visible: host.catalogRetry
                        label: "\u21bb  " + I18n.t("gift_retry")
                        textColor: "#8FA9FF"
                        action: function() { host.reload() }
                    }
                }

                GiftSection {
                    title: I18n.t("gift_redeem_box_title")
                    Caption { text: I18n.t("gift_redeem_box_hint") }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        GiftTextField {
                            id: code
                            objectName: "gift-code-input"
                            Layout.fillWidth: true
                            label: I18n.t("gift_code_label")
                            hint: "XXXX-XXXX-XXXX-XXXX"
                            capitalization: Font.AllUppercase
                            letterSpacing: 1.2
                            submitAction: function() { host.openCode(code.text) }
                        }
                        Rectangle {
                            objectName: "gift-code-open"
                            Layout.alignment: Qt.AlignBottom
                            implicitWidth: openLabel.implicitWidth + 32
                            implicitHeight: 56
                            radius: 14
                            color: "#4265E8"
                            KitTapArea { anchors.fill: parent; radius: 14; label: I18n.t("gift_code_open"); onClicked: host.openCode(code.text) }
                            Text {
                                id: openLabel
                                anchors.centerIn: parent
                                text: I18n.t("gift_code_open")
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                font.bold: true
                            }
                        }
                    }
                    Text {
                        objectName: "gift-code-error"
                        visible: page.st.codeError !== ""
                        Layout.fillWidth: true
                        text: page.st.codeError
                        textFormat: Text.PlainText
                        color: "#E57373"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }

                GiftSection {
                    objectName: "gift-my"
                    visible: host.signedIn
                    title: I18n.t("gift_my_title")
                    Text {
                        visible: page.st.listError !== ""
                        Layout.fillWidth: true
                        text: page.st.listError
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#E57373"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    Caption {
                        objectName: "gift-my-empty"
                        visible: page.st.listError === "" && host.rows.length === 0
                        text: I18n.t("gift_my_empty")
                    }
                    Repeater {
                        model: page.st.listError === "" ? host.rows : []
                        delegate: ColumnLayout {
                            id: row
                            required property var modelData
                            required property int index
                            objectName: "gift-row-" + modelData.id
                            Layout.fillWidth: true
                            spacing: 8
                            Rectangle {
                                visible: row.index > 0
                                Layout.fillWidth: true
                                implicitHeight: 1
                                color: "#24304A"
                            }
                            // The whole line opens the gift, by pointer or keyboard.
                            Item {
                                objectName: "gift-row-open-" + row.modelData.id
                                Layout.fillWidth: true
                                implicitHeight: openLine.implicitHeight
                                RowLayout {
                                    id: openLine
                                    anchors.fill: parent
                                    spacing: 12
                                    GiftCardView {
                                        Layout.preferredWidth: 56
                                        Layout.preferredHeight: 56
                                        thumb: true
                                        animate: false
                                        termMonths: row.modelData.termMonths
                                        lang: row.modelData.lang
                                        design: row.modelData.design
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 4
                                        Text {
                                            Layout.fillWidth: true
                                            text: row.modelData.title
                                            textFormat: Text.PlainText
                                            elide: Text.ElideRight
                                            color: Theme.white
                                            font.family: Theme.fontFamily
                                            font.pixelSize: 15
                                            font.bold: true
                                        }
                                        RowLayout {
                                            spacing: 8
                                            Rectangle {
                                                implicitWidth: chip.implicitWidth + 14
                                                implicitHeight: 22
                                                radius: 11
                                                color: row.modelData.statusTint
                                                Text {
                                                    id: chip
                                                    anchors.centerIn: parent
                                                    text: I18n.t(row.modelData.statusKey)
                                                    color: row.modelData.statusColor
                                                    font.family: Theme.fontFamily
                                                    font.pixelSize: 12
                                                    font.bold: true
                                                }
                                            }
                                            Text {
                                                text: row.modelData.date
                                                color: "#9AB0D6"
                                                font.family: Theme.fontFamily
                                                font.pixelSize: 12
                                            }
                                        }
                                    }
                                    Text { text: "\u203a"; color: "#9AB0D6"; font.pixelSize: 22 }
                                }
                                KitTapArea {
                                    anchors.fill: parent
                                    radius: 12
                                    label: row.modelData.title
                                    onClicked: host.openGift(row.modelData.id)
                                }
                            }
                            GiftRecurringPanel {
                                objectName: "gift-row-recurring-" + row.modelData.id
                                visible: row.modelData.recurring
                                compact: true
                                gift: row.modelData.gift
                                onGiftUpdated: (g) => host.recurringChanged(g)
                                onMessage: (text) => { page.snack = text; snackTimer.restart() }
                            }
                            GiftPendingRowActions {
                                visible: row.modelData.pending
                                giftId: row.modelData.id
                                busy: row.modelData.busy
                                payAction: function() { host.pay(row.modelData.id) }
                                deleteAction: function() { host.removeGift(row.modelData.id) }
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "gifts-snack"
        visible: page.snack !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 48, snackText.implicitWidth + 32)
        height: snackText.implicitHeight + 20
        radius: 12
        color: "#13233F"
        border.width: 1
        border.color: "#24304A"
        Text {
            id: snackText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, page.width - 80)
            text: page.snack
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }
}
