import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The home page's service pieces over a page state: the operation card, the
// location tiles with their bottom rows, the heading, badges, banners, the
// permission actions and the settings panel of the selected service.
Rectangle {
    id: root
    color: Theme.pageBase
    property var panelNotice: null

    Component {
        id: badge
        Rectangle {
            implicitWidth: 52
            implicitHeight: 16
            radius: 8
            color: "#3b2d6b"
            Text {
                anchors.centerIn: parent
                text: "SHARED"
                color: Theme.white
                font.pixelSize: 9
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        ColumnLayout {
            id: column
            x: 12
            y: 12
            width: root.width - 24
            spacing: 8

            SelectedLocationHeading {
                objectName: "heading"
                Layout.alignment: Qt.AlignHCenter
                labelTitle: homeState.serviceTile(homeState.selectedIndex).title || ""
                location: homeState.selectedServiceName
                detail: homeState.serviceTile(homeState.selectedIndex).city || ""
                flagCode: homeState.serviceTile(homeState.selectedIndex).flag || ""
            }
            Text {
                objectName: "connection-caption"
                Layout.alignment: Qt.AlignHCenter
                text: homeState.connectionCaption
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: 13
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                OrvixBadge {}
                OrvixBadge { compact: true }
                NoIpv6Badge {}
            }
            KillSwitchBlockedBanner { Layout.alignment: Qt.AlignHCenter }
            OperationCard {
                Layout.alignment: Qt.AlignHCenter
                notice: homeState.operationCard
            }
            Repeater {
                model: homeState.serviceNames
                delegate: LocationTile {
                    id: tile
                    required property int index
                    readonly property var facts: homeState.selectedIndex, homeState.serviceNames, homeState.serviceTile(index)
                    objectName: "vpn-service-" + facts.id
                    Layout.fillWidth: true
                    title: facts.title
                    city: facts.city
                    serviceLabel: facts.label
                    flagCode: facts.flag
                    billing: facts.billing
                    splitTunneling: facts.split
                    selected: facts.selected
                    tierBadge: facts.label.length > 0 ? badge : null
                    trailingImage: "assets/images/buttons/home/settings.png"
                    tapAction: function() { homeState.selectServiceAt(index) }
                    trailingAction: function() {}
                    bottomRow: facts.bottomRow === "operation" ? operationRow
                             : facts.bottomRow === "provisioning" ? provisioningRow : null
                    Component {
                        id: operationRow
                        OperationRowNotice { notice: homeState.operationRow(tile.facts.id) }
                    }
                    Component {
                        id: provisioningRow
                        VpnProvisioningNotice { notice: homeState.provisioningNotice(tile.facts.id) }
                    }
                }
            }
            VpnPermissionActions {
                Layout.alignment: Qt.AlignHCenter
                allowAction: function() {}
            }
            OperationPanel {
                Layout.alignment: Qt.AlignHCenter
                notice: homeState.operationRow(homeState.serviceTile(homeState.selectedIndex).id || "")
            }
        }
    }
}
