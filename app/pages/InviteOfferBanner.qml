import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The offer of the invitation the app came from: the plan, with its code or
// discount, and a button that adds the first server.
Rectangle {
    id: banner
    objectName: "inviteOfferBanner"
    // {plan, code, percent}
    property var offer: ({})
    property var addServer: null
    readonly property string plan: offer.plan || ""
    implicitHeight: column.implicitHeight + 32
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
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: I18n.t(["personal", "shared", "free"].indexOf(banner.plan) >= 0
                         ? "invite_offer_title_" + banner.plan : "invite_offer_title_choice")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        Text {
            objectName: "inviteOfferDetail"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: text.length > 0
            text: (banner.offer.percent || 0) > 0
                  ? I18n.t("invite_offer_discount").replace("{percent}", String(banner.offer.percent))
                  : (banner.offer.code || "").length > 0
                    ? I18n.t("invite_offer_code").replace("{code}", banner.offer.code) : ""
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        PrimaryTextButton {
            objectName: "inviteOfferAdd"
            Layout.fillWidth: true
            label: I18n.t("invite_offer_add_server")
            callback: function() { if (typeof banner.addServer === "function") banner.addServer() }
        }
    }
}
