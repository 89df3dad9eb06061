import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The line that stays on the page after a gateway failure and reopens its
// sheet: "<method> … · <more>", the last part underlined.
TvFocusRing {
    id: root
    property string methodLabel
    property var callback: null

    implicitWidth: control.implicitWidth
    implicitHeight: Math.max(40, control.implicitHeight)
    radius: 18

    KitButton {
        id: control
        objectName: "gateway-unavailable-hint"
        anchors.fill: parent
        callback: root.callback
        // The hint's words without their markup, for a screen reader.
        text: I18n.t("checkout_gateway_hint", { "method": root.methodLabel }) + " \u00B7 "
              + I18n.t("checkout_gateway_hint_more")
        leftPadding: 12
        rightPadding: 12
        background: Rectangle {
            radius: 18
            color: control.down ? "#1affffff" : "transparent"
        }
        contentItem: Text {
            objectName: "gateway-unavailable-hint-text"
            text: root.plain(I18n.t("checkout_gateway_hint", { "method": root.methodLabel }))
                  + " \u00B7 <u>" + root.plain(I18n.t("checkout_gateway_hint_more")) + "</u>"
            textFormat: Text.StyledText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: Theme.muted
            opacity: control.enabled ? 1 : 0.45
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }

    function plain(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
}
