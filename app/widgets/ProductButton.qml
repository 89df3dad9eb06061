import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One purchase option: a tick, the title (with a badge while it leaves the
// title at least 40 % of the line), the subtitle, and the price at the end.
TvFocusRing {
    id: root
    property string title
    property string priceText
    property string badgeText: ""
    property string subtitle: ""
    property string priceNote: ""
    property var callback: null
    property bool selected: false

    implicitWidth: 320
    implicitHeight: 64
    radius: 18

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        Accessible.name: root.title
        Accessible.description: root.priceText
        background: Rectangle {
            radius: 18
            color: root.selected ? "#1a2a55" : Theme.navy
            border.width: root.selected ? 2 : 1
            border.color: root.selected ? Theme.accentBlue : Theme.navyBorder
            opacity: control.enabled ? 1 : 0.55
        }
        contentItem: RowLayout {
            spacing: 12
            Image {
                Layout.leftMargin: 16
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                source: Kit.asset(root.selected ? "assets/images/buttons/checkmark_fill.png"
                                                : "assets/images/buttons/tick.png")
                sourceSize: Qt.size(48, 48)
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Item {
                    id: titleLine
                    objectName: "productTitleLine"
                    Layout.fillWidth: true
                    implicitHeight: titleText.implicitHeight
                    readonly property real badgeWidth: badgeMetrics.advanceWidth + 14
                    readonly property real room: root.badgeText.length > 0
                                                 ? Kit.productTitleRoom(width, badgeWidth) : -1
                    readonly property bool showBadge: room >= 0

                    TextMetrics {
                        id: badgeMetrics
                        text: root.badgeText
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        font.weight: 700
                    }
                    Text {
                        id: titleText
                        objectName: "productTitle"
                        width: titleLine.showBadge ? Math.min(implicitWidth, titleLine.room) : titleLine.width
                        text: root.title
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 17
                        font.weight: 600
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Rectangle {
                        objectName: "productBadge"
                        visible: titleLine.showBadge
                        x: titleText.width + 8
                        anchors.verticalCenter: titleText.verticalCenter
                        width: Math.max(0, Math.min(titleLine.badgeWidth, titleLine.width - x))
                        height: 18
                        radius: 9
                        color: Theme.badge
                        Text {
                            anchors.fill: parent
                            anchors.leftMargin: 7
                            anchors.rightMargin: 7
                            text: root.badgeText
                            textFormat: Text.PlainText
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 11
                            font.weight: 700
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: 5
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    visible: root.subtitle.length > 0
                    text: root.subtitle
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
            ColumnLayout {
                Layout.rightMargin: 16
                spacing: 2
                Text {
                    Layout.alignment: Qt.AlignRight
                    text: root.priceText
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 17
                    font.weight: 600
                }
                Text {
                    Layout.alignment: Qt.AlignRight
                    visible: root.priceNote.length > 0
                    text: root.priceNote
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                    maximumLineCount: 1
                }
            }
        }
    }
}
