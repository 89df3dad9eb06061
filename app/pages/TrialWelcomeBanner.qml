import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The full-screen welcome of the gateway trial: what the trial gives, when
// the first charge falls, and the ways on: start, pay once, later, close.
Rectangle {
    id: welcome
    objectName: "trialWelcomeBanner"
    // {days, price, firstCharge, months, cryptoOnly}
    property var offer: ({})
    property var startTrial: null
    property var oneTimePurchase: null
    property var thinkLater: null
    property var close: null
    property var shown: null
    // The no-payment test's action for a signed-in user: {minutes}; empty: none.
    property var bannerAction: ({})
    property var bannerTapped: null
    color: Theme.pageBase

    function run(action) { if (typeof action === "function") action() }
    onVisibleChanged: if (visible) run(shown)
    Component.onCompleted: if (visible) run(shown)

    PrimaryIconButton {
        objectName: "trialWelcomeClose"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
        icon: "close"
        tooltip: I18n.t("close")
        callback: function() { welcome.run(welcome.close) }
    }
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16
        Text {
            objectName: "trialWelcomeTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: I18n.t("trial_welcome_title").replace("{days}", String(welcome.offer.days || 0))
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 26
            font.bold: true
        }
        Text {
            objectName: "trialWelcomeTerms"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: I18n.t(welcome.offer.cryptoOnly ? "trial_welcome_crypto_terms" : "trial_welcome_terms")
                  .replace("{price}", welcome.offer.price || "")
                  .replace("{date}", welcome.offer.firstCharge || "")
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 15
        }
        PrimaryTextButton {
            objectName: "trialWelcomeStart"
            Layout.fillWidth: true
            visible: !welcome.offer.cryptoOnly
            label: I18n.t("trial_welcome_start")
            callback: function() { welcome.run(welcome.startTrial) }
        }
        SecondaryTextButton {
            objectName: "trialWelcomeOnce"
            Layout.fillWidth: true
            label: I18n.t("trial_welcome_one_time")
            callback: function() { welcome.run(welcome.oneTimePurchase) }
        }
        SecondaryTextButton {
            objectName: "nopay-banner-action"
            Layout.fillWidth: true
            visible: welcome.bannerAction.minutes !== undefined
            label: I18n.t("nopay.a4.banner_try", {"minutes": welcome.bannerAction.minutes || 0})
            callback: function() { welcome.run(welcome.bannerTapped) }
        }
        Text {
            objectName: "nopayBannerCaption"
            Layout.fillWidth: true
            visible: welcome.bannerAction.minutes !== undefined
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: I18n.t("nopay.a4.banner_caption")
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        UnderTextButton {
            objectName: "trialWelcomeLater"
            Layout.alignment: Qt.AlignHCenter
            label: I18n.t("trial_welcome_later")
            callback: function() { welcome.run(welcome.thinkLater) }
        }
    }
}
