import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The locations a new or moved service may take, with the free tier's row
// where the opener offers it.
Rectangle {
    id: page
    objectName: "changeLocationPage"
    color: Theme.pageBase

    property var accountScope: undefined
    property string serviceId: ""
    property bool offerFree: false
    property var freeLimits: ({})
    property string freePosition: "hidden"
    property bool initialSharedTab: false
    readonly property alias pageState: locationState

    ChangeLocationPageState {
        id: locationState
        accountScope: page.accountScope
        serviceId: page.serviceId
        offerFree: page.offerFree
        freePosition: page.freePosition
        sharedTab: page.initialSharedTab
        Component.onCompleted: load()
    }

    component FreeRow: Rectangle {
        property string place
        objectName: "change-location-free-" + place
        Layout.fillWidth: true
        implicitHeight: 55
        radius: 14
        color: Theme.navy
        border.color: "#78d6a2"
        Text {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 16
            text: I18n.t("free_home_caption_plain")
            textFormat: Text.PlainText
            color: "#78d6a2"
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        SecondaryTextButton {
            objectName: "pageBack"
            label: I18n.t("close")
            callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
        }
        Text {
            objectName: "changeLocationTitle"
            Layout.fillWidth: true
            text: I18n.t("add_new_server")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 22
            font.bold: true
            wrapMode: Text.Wrap
        }
        FreeRow { place: "top"; visible: locationState.freeRow === place }
        PrimaryLoading {
            Layout.alignment: Qt.AlignHCenter
            visible: locationState.loading
        }
        Text {
            objectName: "changeLocationError"
            Layout.fillWidth: true
            visible: locationState.error.length > 0
            text: locationState.error
            textFormat: Text.PlainText
            color: "#ff8a80"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        ListView {
            objectName: "changeLocationList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            model: locationState.locations
            delegate: Rectangle {
                objectName: modelData.key
                width: ListView.view.width
                height: 55
                radius: 14
                color: Theme.navy
                border.color: Theme.navyBorder
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 12
                    ServicePlaceFlag {
                        flagCode: modelData.flag
                        title: modelData.name
                        size: 26
                    }
                    Text {
                        Layout.fillWidth: true
                        text: modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                    }
                }
            }
        }
        FreeRow { place: "bottom"; visible: locationState.freeRow === place }
    }
}
