import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A rounded filled button with optional leading and trailing icons. Without
// a callback it is drawn faded and takes no autofocus.
TvFocusRing {
    id: root
    property string label
    property var callback: null
    property real fontSize: 16
    property real gap: 12
    property string leadingAsset: ""
    property Component leadingComponent: null
    property string trailingAsset: ""
    property string fontFamily: ""
    property color backgroundColor: Theme.navy
    property color borderColor: Theme.navyBorder
    property color foregroundColor: Theme.white
    property bool autofocus: false
    property bool fitLabel: false
    readonly property alias control: control

    implicitWidth: 320
    implicitHeight: 55
    radius: height / 2

    KitButton {
        id: control
        objectName: "textByIconControl"
        anchors.fill: parent
        callback: root.callback
        Accessible.name: root.label
        background: Rectangle {
            objectName: "textByIconBackground"
            radius: height / 2
            color: Qt.rgba(root.backgroundColor.r, root.backgroundColor.g, root.backgroundColor.b,
                           root.backgroundColor.a * (control.enabled ? 1 : 0.55))
            border.width: 1
            border.color: root.borderColor
        }
        contentItem: RowLayout {
            spacing: 0
            Loader {
                Layout.leftMargin: 18
                Layout.rightMargin: root.gap
                active: root.leadingComponent !== null
                visible: active
                sourceComponent: root.leadingComponent
            }
            // A leading image that fails to load still keeps its 22 × 22 space.
            Item {
                objectName: "textByIconLeading"
                Layout.leftMargin: 18
                Layout.rightMargin: root.gap
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                visible: root.leadingComponent === null && root.leadingAsset.length > 0
                Image {
                    anchors.fill: parent
                    source: Kit.assetIfPresent(root.leadingAsset)
                    sourceSize: Qt.size(44, 44)
                    fillMode: Image.PreserveAspectFit
                }
            }
            Text {
                objectName: "textByIconLabel"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: root.fitLabel ? 12 : 0
                Layout.rightMargin: root.fitLabel ? 12 : 0
                text: root.label
                textFormat: Text.PlainText
                color: Qt.rgba(root.foregroundColor.r, root.foregroundColor.g, root.foregroundColor.b,
                               root.foregroundColor.a * (control.enabled ? 1 : 0.45))
                font.family: root.fontFamily.length > 0 ? root.fontFamily : Theme.fontFamily
                font.pixelSize: root.fontSize
                font.weight: 600
                horizontalAlignment: root.trailingAsset.length > 0 ? Text.AlignLeft : Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: root.fitLabel ? Text.NoWrap : Text.Wrap
                fontSizeMode: root.fitLabel ? Text.HorizontalFit : Text.FixedSize
                minimumPixelSize: 6
            }
            Image {
                Layout.rightMargin: 18
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                visible: root.trailingAsset.length > 0
                source: Kit.assetIfPresent(root.trailingAsset)
                sourceSize: Qt.size(44, 44)
                fillMode: Image.PreserveAspectFit
            }
        }
    }

    Component.onCompleted: {
        if (control.enabled && root.autofocus && TvDevice.tv) control.forceActiveFocus(Qt.OtherFocusReason)
    }
}
