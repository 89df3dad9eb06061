import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The renewal in a modal sheet at the window's bottom edge, for a notice:
// its date or the service number, its title and text, then the renewal
// content with the main button at the end.
Popup {
    id: sheet
    objectName: "renewal-sheet"
    property var accountScope: undefined
    property var isCurrent: undefined
    property string serviceId: ""
    property bool asPage: false
    property bool initialSubscribe: false
    property string title: ""
    property string body: ""
    property var at: undefined
    property int preferredTermMonths: 0
    property bool useReferralBalance: false
    readonly property alias renewal: state
    signal finished(var result)

    ServiceRenewalPageState {
        id: state
        accountScope: sheet.accountScope
        isCurrent: sheet.isCurrent
        serviceId: sheet.serviceId
        asPage: false
        preferredTermMonths: sheet.preferredTermMonths
        useReferralBalance: sheet.useReferralBalance
    }
    Component.onCompleted: state.start()

    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(520, parent ? parent.width : 520)
    height: Math.min(implicitHeight, parent ? parent.height * 0.9 : implicitHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 20
    Overlay.modal: Rectangle { color: "#99000000" }
    onClosed: finished(undefined)
    background: Rectangle {
        radius: 22
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
    }

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 10
            Text {
                objectName: "renewal-sheet-header"
                Layout.fillWidth: true
                text: sheet.at ? Qt.formatDate(sheet.at, Qt.locale(), Locale.LongFormat)
                               : "VPN #" + sheet.serviceId
                color: "#9AB0D6"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            Text {
                objectName: "renewal-sheet-title"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: sheet.title.length > 0 ? sheet.title
                      : I18n.t(state.action === "restoring" ? "renewal_restoring"
                               : state.paid ? "renewal_confirmed" : "renewal_details")
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                visible: sheet.body.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: sheet.body
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            ServiceRenewalContent {
                renewal: state
                inlineButton: true
                Layout.fillWidth: true
            }
        }
    }
}
