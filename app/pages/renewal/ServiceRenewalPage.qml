import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The renewal page: an app bar, the renewal content in a scrolling column at
// most 560 wide, and the checkout bar with the summary, amount and button.
Rectangle {
    id: page
    objectName: "renewal-page"
    color: Theme.pageBase
    property var accountScope: undefined
    property var isCurrent: undefined
    property string serviceId: ""
    property bool asPage: true
    property bool initialSubscribe: false
    property string title: ""
    property string body: ""
    property var at: undefined
    property int preferredTermMonths: 0
    property bool useReferralBalance: false
    readonly property alias renewal: state

    ServiceRenewalPageState {
        id: state
        accountScope: page.accountScope
        isCurrent: page.isCurrent
        serviceId: page.serviceId
        asPage: true
        initialSubscribe: page.initialSubscribe
        preferredTermMonths: page.preferredTermMonths
        useReferralBalance: page.useReferralBalance
        navigator: typeof navigator !== "undefined" ? navigator : null
    }
    Component.onCompleted: state.start()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            Text {
                objectName: "pageTitle"
                Layout.fillWidth: true
                text: I18n.t("renewal_page_title")
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
            }
        }
        Flickable {
            objectName: "renewal-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ServiceRenewalContent {
                id: content
                renewal: state
                width: Math.min(560, parent.width)
                x: (parent.width - width) / 2
            }
        }
        Rectangle {
            objectName: "renewal-bar"
            visible: state.barShown
            Layout.fillWidth: true
            implicitHeight: bar.implicitHeight + 24
            radius: 16
            color: "#13233F"
            ColumnLayout {
                id: bar
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        objectName: "renewal-bar-summary"
                        Layout.fillWidth: true
                        text: state.barSummary
                        color: "#9AB0D6"
                        wrapMode: Text.Wrap
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Text {
                        objectName: "renewal-bar-amount"
                        text: state.barAmount
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 18
                        font.bold: true
                    }
                }
                PrimaryLoading { visible: state.busy; size: 28; Layout.alignment: Qt.AlignHCenter }
                PrimaryTextButton {
                    objectName: state.subscribeShown ? "renewal-autorenew-pay" : "renewal-pay"
                    visible: !state.busy
                    Layout.fillWidth: true
                    label: state.buttonLabel
                    callback: function() {
                        if (state.subscribeShown) state.subscribe()
                        else state.act()
                    }
                }
            }
        }
    }
}
