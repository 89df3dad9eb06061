import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The home screen: the power ring with its status, the selected location
// and protocol, the home error, and the account's locations.
Rectangle {
    id: page
    objectName: "homePage"
    color: Theme.pageBase

    readonly property var texts: I18n.strings
    readonly property alias homeState: homeState

    HomePageState {
        id: homeState
        dialogContext: page
    }

    Component.onDestruction: homeState.dispose()

    Connections {
        target: Qt.application
        function onStateChanged() {
            switch (Qt.application.state) {
            case Qt.ApplicationActive: homeState.appStateChanged("resumed"); break
            case Qt.ApplicationInactive: homeState.appStateChanged("inactive"); break
            case Qt.ApplicationHidden: homeState.appStateChanged("hidden"); break
            case Qt.ApplicationSuspended: homeState.appStateChanged("paused"); break
            }
        }
    }

    function statusKey(state) {
        switch (state) {
        case "connect": return "vpn_status_protected"
        case "connecting": return "vpn_status_connecting"
        case "disconnecting": return "vpn_status_disconnecting"
        default: return "vpn_status_not_protected"
        }
    }
    function text(key) { return page.texts[key] || key }

    readonly property color phaseColor: homeState.connectState === "connect" ? "#3ddc84"
                                        : homeState.busy ? Theme.accentLight : Theme.muted

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Text {
            objectName: "homeTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "Tolvan VPN"
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 24
            font.bold: true
        }

        Item { Layout.fillHeight: true }

        // The power ring: a press connects, cancels or disconnects.
        Rectangle {
            id: ring
            objectName: "powerButton"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 180
            implicitHeight: 180
            radius: width / 2
            color: "transparent"
            border.width: 6
            border.color: page.phaseColor
            Accessible.role: Accessible.Button
            Accessible.name: page.text(page.statusKey(homeState.connectState))

            Rectangle {
                anchors.centerIn: parent
                width: parent.width - 40
                height: width
                radius: width / 2
                color: ringArea.pressed ? Theme.navyBorder : Theme.navy
            }
            // The power symbol: an open circle with a bar through its gap.
            Canvas {
                id: glyph
                anchors.centerIn: parent
                width: 56
                height: 56
                property color tint: page.phaseColor
                onTintChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.lineWidth = 5
                    ctx.lineCap = "round"
                    ctx.strokeStyle = tint
                    ctx.beginPath()
                    ctx.arc(width / 2, height / 2 + 3, 21, -Math.PI / 2 + 0.6, 1.5 * Math.PI - 0.6)
                    ctx.stroke()
                    ctx.beginPath()
                    ctx.moveTo(width / 2, 4)
                    ctx.lineTo(width / 2, height / 2 + 2)
                    ctx.stroke()
                }
            }
            // A turning arc over the ring while the tunnel comes up or goes down.
            Canvas {
                id: busyArc
                anchors.fill: parent
                visible: homeState.busy
                onVisibleChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.lineWidth = 6
                    ctx.lineCap = "round"
                    ctx.strokeStyle = Theme.white
                    ctx.beginPath()
                    ctx.arc(width / 2, height / 2, width / 2 - 3, 0, Math.PI / 3)
                    ctx.stroke()
                }
                NumberAnimation on rotation {
                    from: 0
                    to: 360
                    duration: 2200
                    loops: Animation.Infinite
                    running: busyArc.visible
                }
            }
            MouseArea {
                id: ringArea
                anchors.fill: parent
                onClicked: homeState.pressConnectButton()
            }
        }

        Text {
            objectName: "homeStatus"
            Layout.alignment: Qt.AlignHCenter
            text: page.text(page.statusKey(homeState.connectState)).toUpperCase()
            textFormat: Text.PlainText
            color: page.phaseColor
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }

        Text {
            objectName: "homeLocation"
            Layout.alignment: Qt.AlignHCenter
            visible: homeState.selectedServiceName.length > 0
            text: homeState.selectedServiceName + " · " + homeState.protocolName
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }

        Text {
            objectName: "homeError"
            Layout.fillWidth: true
            visible: text.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: homeState.homeError.length > 0 ? homeState.homeError : homeState.notice
            textFormat: Text.PlainText
            color: homeState.homeError.length > 0 ? Theme.redAccent : Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }

        VpnPermissionActions {
            objectName: "homeVpnPermissionActions"
            Layout.alignment: Qt.AlignHCenter
            visible: homeState.vpnPermissionDenied
            allowAction: function() { homeState.pressConnectButton() }
        }

        OperationCard {
            Layout.alignment: Qt.AlignHCenter
            notice: homeState.operationCard
        }

        Item { Layout.fillHeight: true }

        // The sheet's content: the suspended notice, the grouped services
        // with the reload button, and the suspended section.
        Flickable {
            id: locations
            objectName: "homeLocations"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, page.height * 0.45)
            clip: true
            contentHeight: sheetColumn.implicitHeight
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: sheetColumn
                width: locations.width
                spacing: 8

                SuspendedNoticeCard {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: !!homeState.suspendedNotice.title
                    height: visible ? implicitHeight : 0
                    notice: homeState.suspendedNotice
                    dismiss: function() { homeState.dismissSuspendedNotice() }
                    showAll: function() {
                        locations.contentY = Math.max(0, suspendedSection.y - 8)
                    }
                }
                SuspendedServices {
                    width: parent.width
                    busy: homeState.suspendedBusy
                    loadError: homeState.suspendedLoadError
                    retry: function() { homeState.retrySuspended() }
                }
                VpnGroupedList {
                    objectName: "vpnGroupedList"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width
                    groups: homeState.serviceGroups
                    tile: serviceTile
                    onTapped: (id) => homeState.selectServiceById(id)
                }
                // A service's row: its location tile with the notice of a
                // server operation or a provisioning underneath.
                Component {
                    id: serviceTile
                    LocationTile {
                        id: tile
                        // Re-read on every change of the page: operations and
                        // provisioning move on while the list stays the same.
                        readonly property string rowBelow: homeState.operationCard, homeState.tileBottomRow(modelData.id)
                        objectName: modelData.key
                        width: parent ? parent.width : 0
                        title: modelData.title
                        city: modelData.city
                        serviceLabel: modelData.label || ""
                        flagCode: modelData.flag || ""
                        billing: modelData.billing
                        splitTunneling: !!modelData.split
                        selected: !!modelData.selected
                        trailingImage: "assets/images/buttons/home/settings.png"
                        tapAction: function() { homeState.selectServiceById(modelData.id) }
                        tierBadge: tierBadge
                        bottomRow: rowBelow === "operation" ? operationRow
                                 : rowBelow === "provisioning" ? provisioningRow : null
                        Component {
                            id: tierBadge
                            VpnTierBadge { model: modelData.badge }
                        }
                        Component {
                            id: operationRow
                            OperationRowNotice { notice: homeState.operationRow(modelData.id) }
                        }
                        Component {
                            id: provisioningRow
                            VpnProvisioningNotice { notice: homeState.provisioningNotice(modelData.id) }
                        }
                    }
                }
                ServerListReloadButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeState.signedIn
                    screenWidth: page.width
                    reloading: homeState.refreshingServices
                    customLabel: homeState.reloadLabel
                    reload: function() { homeState.reloadServices() }
                }
                SuspendedServicesSection {
                    id: suspendedSection
                    width: parent.width
                    rows: homeState.suspendedRows
                    busy: homeState.suspendedBusy
                    deleteNote: homeState.suspendedDeleteNote
                    retry: function() { homeState.retrySuspended() }
                    remove: function(id) { homeState.deleteSuspended(id) }
                }
            }
        }
    }
}
