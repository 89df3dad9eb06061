import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The home banner for a user who came through someone's invite link and has
// not bought yet: the invite's plan, its code or discount, an order button
// and a close button. No invite: the banner takes no space.
Rectangle {
    id: banner
    objectName: "invite-offer-banner"
    // {plan, code, percent}
    property var offer: ({})
    property var onOrder: null
    property var onClose: null
    readonly property string plan: offer.plan || ""
    readonly property var planLabels: ({ "shared": "SHARED", "choice": "PERSONAL / SHARED", "free": "FREE" })
    readonly property var planTexts: ({ "shared": "invite_offer_shared", "choice": "invite_offer_choice",
                                        "free": "invite_offer_free" })
    implicitHeight: plan.length > 0 ? column.implicitHeight + 32 : 0
    // Each showing goes to the log, for the roads that read it.
    function logShown() {
        if (visible && plan.length > 0)
            console.log("[HOME] invite banner shown plan=" + plan + " code=" + (offer.code || ""))
    }
    onVisibleChanged: logShown()
    onPlanChanged: logShown()
    // A banner for another plan is a new impression.
    NoticeImpression {
        target: banner
        enabled: banner.plan.length > 0
        reason: "invite_offer"
        severity: "info"
        presentation: "banner"
        identity: [banner.plan]
    }
    radius: 18
    color: "#16254a"
    border.color: "#4265e8"
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                implicitWidth: 36
                implicitHeight: 36
                radius: 18
                color: "#334265e8"
                KitIcon { anchors.centerIn: parent; name: "gift"; size: 18 }
            }
            Text {
                Layout.fillWidth: true
                text: I18n.t("invite_offer_title")
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            PrimaryIconButton {
                objectName: "invite-offer-close"
                icon: "close"
                tooltip: I18n.t("invite_offer_close")
                callback: function() { if (typeof banner.onClose === "function") banner.onClose() }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Text {
                objectName: "invite-offer-plan"
                text: banner.planLabels[banner.plan] || "PERSONAL"
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Rectangle {
                visible: (banner.offer.code || "").length > 0
                implicitWidth: pill.implicitWidth + 16
                implicitHeight: pill.implicitHeight + 8
                radius: height / 2
                color: "#334265e8"
                Text {
                    id: pill
                    objectName: "inviteOfferDetail"
                    anchors.centerIn: parent
                    text: (banner.offer.percent || 0) > 0
                          ? I18n.t("invite_offer_discount", { "percent": banner.offer.percent })
                          : I18n.t("invite_offer_code", { "code": banner.offer.code || "" })
                    textFormat: Text.PlainText
                    color: Theme.accentLight
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.bold: true
                }
            }
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: I18n.t(banner.planTexts[banner.plan] || "invite_offer_personal")
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        PrimaryTextButton {
            objectName: "invite-offer-order"
            Layout.fillWidth: true
            label: I18n.t("invite_offer_cta")
            callback: function() { if (typeof banner.onOrder === "function") banner.onOrder() }
        }
    }
}
