import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One full-width row of the settings page: leading component, title (with an
// inline badge) over a subtitle, and a trailing component or a chevron.
TvFocusRing {
    id: root
    property string title
    property string subtitle: ""
    property var callback: null
    property Component leading: null
    property Component trailing: null
    property string trailingArrowAsset: ""
    property Component badge: null

    implicitWidth: 360
    implicitHeight: Math.max(60, row.implicitHeight + 16)
    radius: 0

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        // The row is announced by its title; its contents are drawn, not named.
        Accessible.name: root.title
        Accessible.description: root.subtitle
        background: Rectangle {
            color: control.down ? "#14ffffff" : "transparent"
        }
        contentItem: RowLayout {
            id: row
            spacing: 14
            Loader {
                Layout.leftMargin: 16
                active: root.leading !== null
                visible: active
                sourceComponent: root.leading
            }
            Column {
                Layout.fillWidth: true
                Layout.leftMargin: root.leading ? 0 : 16
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                Item {
                    width: parent.width
                    implicitHeight: Math.max(titleText.contentHeight, badgeLoader.height)
                    Text {
                        id: titleText
                        objectName: "tileTitle"
                        width: Math.min(implicitWidth,
                                        parent.width - (badgeLoader.active ? badgeLoader.width + 8 : 0))
                        text: root.title
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15  // 15.5 in the design; pixel sizes are whole
                        font.weight: 700
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                    Loader {
                        id: badgeLoader
                        x: titleText.width + 8
                        anchors.verticalCenter: titleText.verticalCenter
                        active: root.badge !== null
                        visible: active
                        sourceComponent: root.badge
                    }
                }
                Text {
                    width: parent.width
                    visible: root.subtitle.length > 0
                    text: root.subtitle
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
            Loader {
                objectName: "tileTrailing"
                Layout.rightMargin: 16
                active: root.trailing !== null
                visible: active
                sourceComponent: root.trailing
            }
            KitIcon {
                objectName: "tileChevron"
                Layout.rightMargin: 16
                visible: root.trailing === null && root.trailingArrowAsset.length > 0
                name: "chevron"
                size: 18
                color: Theme.muted
            }
        }
    }
}
