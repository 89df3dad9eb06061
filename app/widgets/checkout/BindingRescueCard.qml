import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Offered when binding a bank card failed: the local bank method, when given,
// and the web site as ways out.
Rectangle {
    id: card
    property var localMethodCallback: null
    property var siteCallback: null
    readonly property bool hasLocal: typeof localMethodCallback === "function"

    objectName: "binding-rescue"
    implicitHeight: content.implicitHeight + 28
    radius: 14
    color: "#0fffffff"
    border.width: 1
    border.color: Theme.navyBorder

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: I18n.t("binding_rescue_title")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.weight: 700
        }
        Text {
            objectName: "binding-rescue-body"
            Layout.fillWidth: true
            text: card.hasLocal ? I18n.t("binding_rescue_body") : I18n.t("binding_rescue_body_site")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        CheckoutButton {
            objectName: "binding-rescue-sberpay"
            visible: card.hasLocal
            Layout.fillWidth: true
            label: I18n.t("binding_rescue_sberpay")
            callback: card.localMethodCallback
        }
        CheckoutButton {
            objectName: "binding-rescue-site"
            Layout.fillWidth: true
            filled: false
            label: I18n.t("binding_rescue_site")
            callback: card.siteCallback
        }
    }
}
