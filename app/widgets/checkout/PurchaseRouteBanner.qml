import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// What location is being bought, with a change action and, where the home
// country is known, the switch that lets its local sites go direct.
Rectangle {
    id: banner
    property var route: []
    property string label
    // {code, name} of the home country, or null.
    property var directCountry: null
    property bool directOn: false
    property var directCallback: null
    property var changeCallback: null

    objectName: "purchase-route-banner"
    implicitHeight: column.implicitHeight + 20
    radius: 12
    color: "#0fffffff"
    border.width: 1
    border.color: Theme.navyBorder

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 22
            spacing: 8
            PurchaseRouteLine {
                Layout.fillWidth: true
                route: banner.route
                label: banner.label
            }
            TvFocusRing {
                objectName: "purchase-route-change"
                visible: typeof banner.changeCallback === "function"
                implicitWidth: changeText.implicitWidth + 12
                implicitHeight: 22
                radius: 6
                KitButton {
                    anchors.fill: parent
                    callback: banner.changeCallback
                    Accessible.name: changeText.text
                    background: Item {}
                    contentItem: Text {
                        id: changeText
                        text: I18n.t("pending_order_card_change")
                        textFormat: Text.PlainText
                        color: Theme.accentLight
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.weight: 600
                    }
                }
            }
        }
        RowLayout {
            visible: banner.directCountry !== null && banner.directCountry !== undefined
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            spacing: 6
            RoundFlag {
                code: banner.directCountry ? banner.directCountry.code : ""
                size: 14
            }
            Text {
                objectName: "purchase-local-direct-text"
                Layout.fillWidth: true
                text: I18n.t("purchase_local_sites_direct") + ": "
                      + (banner.directCountry ? banner.directCountry.name : "")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: banner.directOn ? Theme.white : Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            KitSwitch {
                objectName: "purchase-local-direct"
                checked: banner.directOn
                enabled: typeof banner.directCallback === "function"
                implicitHeight: 20
                onToggled: banner.directCallback(checked)
            }
        }
    }
}
