import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages
import "../flow_b"

// Flow C's test drive: countdown, the two segments and the paid part, the
// checks through the tunnel, own-address checks, keep and more minutes.
Item {
    id: page
    objectName: "nopay-c3"
    required property var engine
    property var actions
    readonly property var v: st.view
    focus: true
    Keys.onEscapePressed: st.back()
    Keys.onBackPressed: st.back()

    NopayCChecksPageState { id: st }
    Component.onCompleted: { st.start(page, page.engine, page.actions); page.forceActiveFocus() }

    PrimaryBackground { anchors.fill: parent; kind: BgType.Simple }

    component Line: Text {
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Segment: Item {
        property real fill: 0
        property bool outlined: false
        implicitHeight: 6
        Rectangle {
            anchors.fill: parent
            radius: 3
            color: "#1C2E4E"
            border.width: parent.outlined && parent.fill <= 0 ? 1 : 0
            border.color: "#6F93FF"
        }
        Rectangle {
            width: parent.width * Math.max(0, Math.min(1, parent.fill))
            height: parent.height
            radius: 3
            visible: width > 0
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#4F7BFF" }
                GradientStop { position: 1; color: "#6FD39B" }
            }
        }
    }

    NpBcAppBar {
        id: bar
        z: 2
        width: parent.width
        icon: "back"
        barTitle: page.v.header || ""
        leadingKey: "nopay-c3-back"
        leadingTooltip: I18n.t("back")
        onTap: function() { st.back() }
    }

    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: bottomColumn.top
        contentHeight: column.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: 20
            width: Math.min(page.width - 40, 560)
            spacing: 14

            Rectangle {
                objectName: "nopay-c4-strip"
                visible: page.v.soon === true
                Layout.fillWidth: true
                implicitHeight: stripRow.implicitHeight + 20
                radius: 12
                color: "#26FFA25C"
                border.color: "#66FFA25C"
                RowLayout {
                    id: stripRow
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 8
                    Text {
                        Layout.fillWidth: true
                        text: page.v.stripText || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#FFC48F"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Text {
                        text: page.v.stripLink || ""
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.bold: true
                        // A link the keyboard reaches as the pointer does.
                        KitTapArea {
                            objectName: "nopay-c4-signin"
                            anchors.fill: parent
                            anchors.margins: -4
                            label: page.v.stripLink || ""
                            onClicked: st.signIn()
                        }
                    }
                }
            }

            // The connection.
            Rectangle {
                objectName: "nopay-c3-connection"
                Layout.fillWidth: true
                implicitHeight: connRow.implicitHeight + 28
                radius: 18
                color: "#0E192D"
                border.color: "#1C2E4E"
                RowLayout {
                    id: connRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12
                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 44
                        implicitHeight: 44
                        radius: 22
                        color: page.v.connected === true ? "#266FD39B" : "#1c2a48"
                        KitIcon {
                            anchors.centerIn: parent
                            name: "power"
                            size: 22
                            color: page.v.connected === true ? "#6FD39B" : "#8FA3C7"
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Line {
                            text: page.v.status || ""
                            color: page.v.connected === true ? "#6FD39B" : "#6F93FF"
                            font.pixelSize: 13
                        }
                        RowLayout {
                            spacing: 8
                            Text {
                                objectName: "nopay-c3-countdown"
                                text: page.v.countdown || ""
                                textFormat: Text.PlainText
                                color: page.v.soon === true ? "#FFA25C" : Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 34
                                font.bold: true
                            }
                            Line {
                                objectName: "nopay-c3-of"
                                visible: text !== ""
                                text: page.v.of || ""
                                color: Theme.muted
                                font.pixelSize: 13
                            }
                        }
                        Line { Layout.fillWidth: true; text: page.v.place || "" }
                        RowLayout {
                            spacing: 6
                            NpFlag { visible: page.v.pair === true; code: page.v.entryFlag || ""; size: 16 }
                            Text { visible: page.v.pair === true; text: "\u2192"; color: "#6F93FF"; font.pixelSize: 12 }
                            NpFlag { code: page.v.exitFlag || ""; size: 16 }
                            Line {
                                objectName: "nopay-c3-route"
                                text: page.v.route || ""
                                color: Theme.muted
                                font.pixelSize: 12
                            }
                        }
                    }
                }
            }

            // The ladder: first segment, second segment, the paid part.
            Item {
                id: ladderBox
                objectName: "nopay-c3-ladder"
                Layout.fillWidth: true
                implicitHeight: 6 + 8 + 18
                readonly property var g: { page.v; return st.ladder(width) }
                Segment {
                    objectName: "nopay-c3-segment-1"
                    x: 0
                    width: ladderBox.g.first
                    fill: page.v.firstFill || 0
                }
                Segment {
                    objectName: "nopay-c3-segment-2"
                    x: ladderBox.g.first + 6
                    width: ladderBox.g.second
                    fill: page.v.secondFill || 0
                    outlined: page.v.secondOutlined === true
                }
                Segment {
                    objectName: "nopay-c3-segment-3"
                    x: ladderBox.g.first + 6 + ladderBox.g.second + 6
                    width: ladderBox.g.paid
                    outlined: true
                }
                Line {
                    objectName: "nopay-c3-stage1-label"
                    y: 14
                    width: ladderBox.g.firstLabel
                    text: page.v.firstLabel || ""
                    color: page.v.firstLabelNow === true ? "#6FD39B" : "#8FA3C7"
                    font.pixelSize: 11
                }
                Line {
                    objectName: "nopay-c3-stage2-label"
                    y: 14
                    x: ladderBox.g.first + 6
                    width: ladderBox.g.secondLabel
                    horizontalAlignment: Text.AlignRight
                    text: page.v.secondLabel || ""
                    color: page.v.secondLabelNow === true ? "#6FD39B" : "#A9C4FF"
                    font.pixelSize: 11
                }
                Row {
                    y: 14
                    x: Math.max(0, ladderBox.width - 84)
                    width: 84
                    spacing: 4
                    opacity: page.v.secondOutlined === true ? 0.6 : 1
                    // The sign comes from a fallback font whose line is taller: centred, it
                    // stands on the labels' line instead of under it.
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "\u221e"
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Line {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 84 - 16
                        text: page.v.foreverLabel || ""
                        font.pixelSize: 11
                    }
                }
            }

            Text {
                text: page.v.opens || ""
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }

            ColumnLayout {
                objectName: "nopay-c3-checks"
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    model: page.v.checks || []
                    delegate: RowLayout {
                        id: checkRow
                        required property var modelData
                        objectName: modelData.key
                        Layout.fillWidth: true
                        spacing: 10
                        KitIcon { Layout.alignment: Qt.AlignTop; name: checkRow.modelData.icon; size: 18 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                Line { text: checkRow.modelData.title }
                                Line {
                                    objectName: checkRow.objectName + "-note"
                                    visible: !checkRow.modelData.stacked && text !== ""
                                    text: checkRow.modelData.stacked ? "" : checkRow.modelData.note
                                    color: "#6FD39B"
                                    font.pixelSize: 12
                                }
                                Item { Layout.fillWidth: true }
                            }
                            Text {
                                objectName: checkRow.objectName + "-stacked"
                                Layout.fillWidth: true
                                visible: checkRow.modelData.stacked
                                text: checkRow.modelData.stacked ? checkRow.modelData.note : ""
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.muted
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                            }
                        }
                        Item {
                            objectName: checkRow.objectName + "-mark-" + checkRow.modelData.mark
                            implicitWidth: 18
                            implicitHeight: 18
                            KitIcon {
                                anchors.centerIn: parent
                                visible: checkRow.modelData.mark !== "pending"
                                name: checkRow.modelData.mark === "ok" ? "check_circle"
                                    : checkRow.modelData.mark === "failed" ? "cancel" : "help_outline"
                                size: 16
                                color: checkRow.modelData.mark === "ok" ? "#6FD39B"
                                     : checkRow.modelData.mark === "failed" ? "#FF6B6B" : "#8FA3C7"
                            }
                            NopaySpinner { anchors.centerIn: parent; visible: checkRow.modelData.mark === "pending" }
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    KitIcon { name: "speed"; size: 18 }
                    Line { Layout.fillWidth: true; text: page.v.speedTitle || "" }
                    Line {
                        objectName: "nopay-c3-speed"
                        text: page.v.speed || ""
                        color: page.v.speedKnown === true ? "#6FD39B" : "#8FA3C7"
                        font.pixelSize: 12
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    KitIcon { name: "place"; size: 18 }
                    Line { text: page.v.addressTitle || "" }
                    NpFlag { code: page.v.exitFlag || ""; size: 16 }
                    Line { Layout.fillWidth: true; text: page.v.addressCountry || ""; color: Theme.muted }
                }
            }

            AbstractButton {
                id: customButton
                objectName: "nopay-c3-custom"
                Layout.fillWidth: true
                implicitHeight: 48
                activeFocusOnTab: true
                Accessible.name: page.v.customLabel || ""
                onClicked: st.custom()
                TvFocusDecoration { anchors.fill: parent; z: 1; radius: 14; visible: customButton.visualFocus }
                background: Rectangle { radius: 14; color: "#14213b"; border.color: "#1C2E4E" }
                contentItem: RowLayout {
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    KitIcon { name: "public"; size: 16 }
                    Line { text: page.v.customLabel || "" }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }

    ColumnLayout {
        id: bottomColumn
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        spacing: 6
        NopayBigButton {
            objectName: "nopay-c3-keep"
            Layout.fillWidth: true
            buttonHeight: 60
            cornerRadius: 22
            label: page.v.keepLabel || ""
            onTap: function() { st.keep() }
        }
        NopayQuietButton {
            objectName: "nopay-c3-more"
            Layout.alignment: Qt.AlignHCenter
            visible: page.v.offerMore === true
            label: page.v.moreLabel || ""
            onTap: function() { st.signIn() }
        }
    }
}
