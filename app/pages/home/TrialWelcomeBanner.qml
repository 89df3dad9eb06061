import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The full-screen welcome of the gateway trial: the product, the trial's
// terms (or, where only crypto pays, the one-time crypto payment), what the
// plan gives, and the ways on: start, pay once, later, close.
Rectangle {
    id: welcome
    objectName: "trialWelcomeBanner"
    // {days, price, firstCharge, months, cryptoOnly, terms, cancelText}
    property var offer: ({})
    property var startTrial: null
    property var oneTimePurchase: null
    property var thinkLater: null
    property var close: null
    property var shown: null
    // The no-payment test's action for a signed-in user: {minutes}; empty: none.
    property var bannerAction: ({})
    property var bannerTapped: null
    readonly property bool cryptoOnly: !!welcome.offer.cryptoOnly
    color: Theme.pageBase

    function run(action) { if (typeof action === "function") action() }
    onVisibleChanged: if (visible) run(shown)
    Component.onCompleted: if (visible) run(shown)

    Flickable {
        objectName: "trialWelcomeScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 34
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: Math.min(560, welcome.width - 32)
            x: (welcome.width - width) / 2
            y: 17
            spacing: 14
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: "T O L V A N   V P N"
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.bold: true
                }
                PrimaryIconButton {
                    objectName: "trial-offer-close"
                    icon: "close"
                    tooltip: I18n.t("trial_welcome_close")
                    callback: function() { welcome.run(welcome.close) }
                }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 112
                implicitHeight: 112
                radius: 56
                color: "#1a4265e8"
                border.width: 2
                border.color: "#664265e8"
                TolvanLogo { anchors.centerIn: parent; logoHeight: 64 }
            }
            Text {
                objectName: "trialWelcomeBadge"
                Layout.alignment: Qt.AlignHCenter
                text: I18n.t(welcome.cryptoOnly ? "crypto_only_badge" : "trial_welcome_badge")
                textFormat: Text.PlainText
                color: Theme.accentLight
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            Text {
                objectName: "trialWelcomeTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: I18n.t(welcome.cryptoOnly ? "crypto_only_welcome_title" : "trial_welcome_title")
                      .replace("{days}", String(welcome.offer.days || 0))
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }
            CryptoOnlyNote {
                Layout.fillWidth: true
                visible: welcome.cryptoOnly
            }
            // The trial's terms: cancel any time, then the price from the first charge.
            Rectangle {
                objectName: "trialTerms"
                Layout.fillWidth: true
                visible: !welcome.cryptoOnly
                implicitHeight: terms.implicitHeight + 24
                radius: 14
                color: "transparent"
                border.width: 1
                border.color: Theme.outline
                ColumnLayout {
                    id: terms
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    Repeater {
                        model: [
                            { "icon": "✓", "text": I18n.t("trial_terms_cancel_gateway") },
                            { "icon": "\u25f7", "text": welcome.offer.terms || "" }
                        ]
                        delegate: RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Text { text: modelData.icon; color: Theme.accentLight; font.pixelSize: 15 }
                            Text {
                                objectName: index === 1 ? "trialWelcomeTerms" : ""
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: modelData.text
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                            }
                        }
                    }
                }
            }
            Repeater {
                model: [
                    { "icon": "\u2295", "key": "trial_welcome_locations" },
                    { "icon": "\u25c8", "key": "trial_welcome_privacy" },
                    { "icon": "⚙", "key": "trial_welcome_features" }
                ]
                delegate: RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    Text { text: modelData.icon; color: Theme.accentLight; font.pixelSize: 16 }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: I18n.t(modelData.key)
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                    }
                    Text { text: "✓"; color: "#78d6a2"; font.pixelSize: 15 }
                }
            }
            PrimaryTextButton {
                objectName: "trial-offer-primary"
                Layout.fillWidth: true
                label: I18n.t(welcome.cryptoOnly ? "crypto_only_pay_once" : "store_try_free")
                callback: function() { welcome.run(welcome.cryptoOnly ? welcome.oneTimePurchase : welcome.startTrial) }
            }
            CryptoHowTo {
                Layout.fillWidth: true
                visible: welcome.cryptoOnly
            }
            Text {
                objectName: "trialWelcomeCancel"
                Layout.fillWidth: true
                visible: !welcome.cryptoOnly
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: welcome.offer.cancelText || ""
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            NopayOutlineButton {
                objectName: "nopay-banner-action"
                Layout.fillWidth: true
                visible: welcome.bannerAction.minutes !== undefined
                label: I18n.t("nopay.a4.banner_try", {"minutes": welcome.bannerAction.minutes || 0})
                onTap: function() { welcome.run(welcome.bannerTapped) }
            }
            Text {
                objectName: "nopay-banner-caption"
                Layout.fillWidth: true
                visible: welcome.bannerAction.minutes !== undefined
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: I18n.t("nopay.a4.banner_caption")
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            // A one-pixel line that fades out at both ends.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0.0; color: "transparent" }
                    GradientStop { position: 0.5; color: Theme.outline }
                    GradientStop { position: 1.0; color: "transparent" }
                }
            }
            Text {
                Layout.fillWidth: true
                visible: !welcome.cryptoOnly
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: I18n.t("trial_welcome_onetime_hint")
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            OutlinedChoice {
                objectName: "trial-offer-buy-once"
                visible: !welcome.cryptoOnly
                label: I18n.t("trial_welcome_onetime_cta")
                callback: function() { welcome.run(welcome.oneTimePurchase) }
            }
            OutlinedChoice {
                objectName: "trial-offer-defer"
                label: I18n.t("trial_welcome_later")
                borderColor: Theme.outline
                textColor: Theme.muted
                callback: function() { welcome.run(welcome.thinkLater) }
            }
        }
    }
    component OutlinedChoice: Rectangle {
        id: choice
        property string label
        property var callback: null
        property color borderColor: Theme.accentBlue
        property color textColor: Theme.white
        Layout.fillWidth: true
        implicitHeight: 52
        radius: height / 2
        color: "transparent"
        border.width: 1.4
        border.color: borderColor
        Text {
            anchors.centerIn: parent
            text: parent.label
            textFormat: Text.PlainText
            color: parent.textColor
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
        }
        KitTapArea {
            anchors.fill: parent
            radius: choice.radius
            label: choice.label
            cursorShape: Qt.PointingHandCursor
            onClicked: if (typeof choice.callback === "function") choice.callback()
        }
    }
}
