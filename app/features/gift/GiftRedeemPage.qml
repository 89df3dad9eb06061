import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages
import Tolvan.Pages as Pages

// A gift code: the card behind it, the claim, the country and city of the
// new service, the activation and its end.
Rectangle {
    id: page
    objectName: "gift-redeem-page"
    color: Theme.pageBase
    required property string code
    property bool fromLink: false
    readonly property alias redeem: host
    readonly property var st: host.state
    readonly property bool wide: width >= 900

    GiftRedeemHost { id: host }
    Component.onCompleted: host.start(page, page.code)
    Component.onDestruction: host.removed()

    component Caption: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#9AB0D6"
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Title: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 22
        font.bold: true
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        GiftAppBar {
            title: host.step === "location" ? I18n.t("gift_redeem_location_title") : I18n.t("gift_redeem_title")
            // The back arrow of every page; on the location step it returns to the card.
            backAction: function() { if (host.step === "location") host.backToCard(); else host.close() }
        }

        KitBusyIndicator {
            visible: host.step === "loading" || host.step === "activating"
            running: visible
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 80
        }
        Caption {
            visible: host.step === "activating"
            text: I18n.t("gift_activating")
            horizontalAlignment: Text.AlignHCenter
        }

        // No card: the error and retry.
        ColumnLayout {
            visible: host.step === "card" && !host.hasCard
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 60
            Layout.maximumWidth: 420
            spacing: 14
            Text { Layout.alignment: Qt.AlignHCenter; text: "\u2740"; color: "#AF8ADF"; font.pixelSize: 44 }
            Caption {
                objectName: "gift-redeem-error"
                text: page.st.loadError !== "" ? page.st.loadError : I18n.t("gift_err_gift_not_found")
                horizontalAlignment: Text.AlignHCenter
            }
            GiftPrimaryButton {
                objectName: "gift-redeem-retry"
                label: I18n.t("retry")
                action: function() { host.retry() }
            }
        }

        // The card.
        Flickable {
            id: cardScroll
            visible: host.step === "card" && host.hasCard
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: cardGrid.implicitHeight + 48
            clip: true
            GridLayout {
                id: cardGrid
                columns: page.wide ? 2 : 1
                width: Math.min(page.wide ? 1000 : 520, cardScroll.width - 32)
                x: (cardScroll.width - width) / 2
                y: 16
                columnSpacing: 24
                rowSpacing: 16
                GiftCardView {
                    Layout.alignment: Qt.AlignHCenter | Qt.AlignTop
                    Layout.preferredWidth: Math.min(page.wide ? 380 : 330, cardGrid.width)
                    termMonths: host.card.termMonths || 1
                    lang: host.card.lang || "en"
                    design: host.card.design || "jelly"
                    recipientName: host.card.recipientName || ""
                    message: host.card.message || ""
                    senderName: host.card.senderName || ""
                    animate: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 12
                    Title { text: host.headline }
                    Caption { text: host.subline }
                    Repeater {
                        model: host.stateNote === "" ? ["gift_redeem_point_1", "gift_redeem_point_2", "gift_redeem_point_3"] : []
                        delegate: RowLayout {
                            required property string modelData
                            Layout.fillWidth: true
                            spacing: 8
                            Text { text: "\u2713"; color: "#7FD1A3"; font.pixelSize: 16 }
                            Text {
                                Layout.fillWidth: true
                                text: I18n.t(modelData)
                                wrapMode: Text.Wrap
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                            }
                        }
                    }
                    Caption { visible: host.stateNote === "" && host.validUntil !== ""; text: host.validUntil }
                    GiftNote { visible: host.stateNote !== ""; text: host.stateNote; tint: "#F2C46D" }
                    GiftNote {
                        objectName: "gift-redeem-claim-error"
                        visible: page.st.claimError !== ""
                        text: page.st.claimError
                        tint: "#E57373"
                        error: true
                    }
                    GiftPrimaryButton {
                        objectName: "gift-claim"
                        visible: host.stateNote === ""
                        icon: "gift"
                        label: I18n.t("gift_claim_button")
                        action: function() { host.claim() }
                    }
                    Caption {
                        visible: host.stateNote === "" && !host.signedIn
                        text: I18n.t("gift_claim_sign_in_hint")
                        horizontalAlignment: Text.AlignHCenter
                    }
                    GiftGhostButton {
                        objectName: "gift-later"
                        label: I18n.t("gift_later")
                        action: function() { host.close() }
                    }
                }
            }
        }

        // The location.
        ColumnLayout {
            visible: host.step === "location"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            spacing: 12
            Caption { text: host.locationHint }
            KitBusyIndicator {
                visible: host.countriesLoading
                running: visible
                Layout.alignment: Qt.AlignHCenter
            }
            ColumnLayout {
                visible: !host.countriesLoading && host.countriesEmpty
                Layout.fillWidth: true
                spacing: 10
                Caption { text: page.st.claimError !== "" ? page.st.claimError : I18n.t("gift_err_gift_location_unavailable") }
                GiftPrimaryButton {
                    objectName: "gift-countries-retry"
                    label: I18n.t("retry")
                    action: function() { host.retryCountries() }
                }
            }
            // The change-location page's countries, search and city choice.
            Pages.LocationPicker {
                objectName: "gift-location-picker"
                visible: !host.countriesLoading && !host.countriesEmpty
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 320
                pickerState: host.picker
            }
            GiftNote {
                visible: !host.countriesEmpty && page.st.claimError !== ""
                text: page.st.claimError
                tint: "#E57373"
                error: true
            }
            GiftPrimaryButton {
                objectName: "gift-activate"
                Layout.maximumWidth: 520
                Layout.alignment: Qt.AlignHCenter
                icon: "bolt"
                label: host.activateLabel
                action: host.countryChosen ? function() { host.activate() } : null
            }
        }

        // Done.
        ColumnLayout {
            objectName: "gift-redeem-success"
            visible: host.step === "done"
            // A layout fills its parent's width unless told not to.
            Layout.fillWidth: false
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 48
            Layout.maximumWidth: 440
            Layout.preferredWidth: Math.min(440, page.width - 32)
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 72
                implicitHeight: 72
                radius: 36
                color: "#297FD1A3"
                Text { anchors.centerIn: parent; text: "\u2713"; color: "#7FD1A3"; font.pixelSize: 36 }
            }
            Title { text: I18n.t("gift_redeem_done_title"); horizontalAlignment: Text.AlignHCenter }
            Caption { text: host.doneBody; horizontalAlignment: Text.AlignHCenter }
            Caption { visible: host.doneUntil !== ""; text: host.doneUntil; horizontalAlignment: Text.AlignHCenter }
            GiftPrimaryButton {
                objectName: "gift-redeem-to-vpns"
                label: I18n.t("gift_redeem_to_vpns")
                action: function() { host.toVpns() }
            }
        }
        Item { Layout.fillHeight: true; visible: host.step !== "card" && host.step !== "location" }
    }
}
