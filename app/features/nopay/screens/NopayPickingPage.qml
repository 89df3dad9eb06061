import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The server pick as it runs: route scheme, steps with their probe answers
// and checks, and the stop. The state rebuilds it on every engine change.
Item {
    id: page
    objectName: "nopay-picking-page"
    required property var engine
    readonly property var v: st.view

    NopayPickingPageState { id: st }
    Component.onCompleted: st.start(page, page.engine)

    PrimaryBackground { anchors.fill: parent }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        visible: text !== ""
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    RowLayout {
        id: bar
        x: 16
        width: parent.width - 16 - 32
        height: 56
        PrimaryIconButton {
            objectName: "nopay-picking-close"
            icon: "arrow_down"
            tooltip: page.v.minimize || ""
            callback: function() { st.minimize() }
        }
        Item { Layout.fillWidth: true }
        AppBarTitleText { name: page.v.header || "" }
    }

    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: 20
            width: Math.min(page.width - 40, 560)
            spacing: 14

            // The route: you, the entry on a pair, the exit, the internet.
            RowLayout {
                objectName: "nopay-pick-scheme"
                Layout.fillWidth: true
                Accessible.name: page.v.header || ""
                spacing: 0
                Repeater {
                    model: page.v.scheme || []
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: index > 0
                        spacing: 0
                        Rectangle {
                            visible: index > 0
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 19
                            implicitHeight: 2
                            gradient: index === 1 ? blueGreen : null
                            color: "#2a3b5e"
                        }
                        ColumnLayout {
                            objectName: "nopay-pick-node-" + index
                            Layout.preferredWidth: 64
                            spacing: 4
                            Rectangle {
                                Layout.alignment: Qt.AlignHCenter
                                implicitWidth: 40
                                implicitHeight: 40
                                radius: 20
                                color: "#14213b"
                                border.width: modelData.highlighted ? 2 : 1
                                border.color: modelData.highlighted ? "#8fb0ff" : "#2a3b5e"
                                NpFlag {
                                    anchors.centerIn: parent
                                    visible: modelData.flag !== ""
                                    code: modelData.flag
                                    size: 26
                                }
                                KitIcon {
                                    anchors.centerIn: parent
                                    visible: modelData.flag === ""
                                    name: modelData.icon || "public"
                                    size: 20
                                }
                            }
                            Text {
                                Layout.preferredWidth: 64
                                horizontalAlignment: Text.AlignHCenter
                                text: modelData.label
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.muted
                                font.family: Theme.fontFamily
                                font.pixelSize: 11
                            }
                        }
                    }
                }
            }
            Gradient {
                id: blueGreen
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#6F93FF" }
                GradientStop { position: 1; color: "#6FD39B" }
            }

            Text {
                objectName: "nopay-pick-title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.v.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 22
                font.bold: true
            }
            Row {
                objectName: "nopay-pick-where"
                Layout.alignment: Qt.AlignHCenter
                visible: page.v.whereShown === true
                spacing: 6
                NpFlag { anchors.verticalCenter: parent.verticalCenter; code: page.v.countryCode || ""; size: 14 }
                Text {
                    text: page.v.countryName || ""
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }

            Rectangle {
                objectName: "nopay-pick-steps"
                Layout.fillWidth: true
                implicitHeight: stepsColumn.implicitHeight + 28
                radius: 16
                color: "#0E192D"
                border.color: "#1C2E4E"
                ColumnLayout {
                    id: stepsColumn
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 0
                    Repeater {
                        model: page.v.steps || []
                        delegate: RowLayout {
                            id: stepRow
                            required property var modelData
                            required property int index
                            objectName: "nopay-pick-step-" + index
                            readonly property string stepState: modelData.state
                            Layout.fillWidth: true
                            spacing: 12
                            ColumnLayout {
                                Layout.alignment: Qt.AlignTop
                                Layout.fillHeight: true
                                spacing: 0
                                Item {
                                    implicitWidth: 26
                                    implicitHeight: 26
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 13
                                        visible: stepRow.stepState === "done"
                                        color: Qt.rgba(0.44, 0.83, 0.61, 0.2)
                                        KitIcon { anchors.centerIn: parent; name: "check"; size: 14; color: "#6FD39B" }
                                    }
                                    NopaySpinner {
                                        anchors.centerIn: parent
                                        visible: stepRow.stepState === "active"
                                        size: 22
                                    }
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 13
                                        visible: stepRow.stepState === "waiting"
                                        color: "transparent"
                                        border.width: 2
                                        border.color: "#2a3b5e"
                                    }
                                }
                                Rectangle {
                                    visible: modelData.last !== true
                                    Layout.alignment: Qt.AlignHCenter
                                    Layout.fillHeight: true
                                    Layout.minimumHeight: 14
                                    implicitWidth: 2
                                    color: stepRow.stepState === "done" ? "#6FD39B" : "#22314f"
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.bottomMargin: modelData.last === true ? 0 : 12
                                spacing: 4
                                Text {
                                    Layout.fillWidth: true
                                    text: modelData.title
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: stepRow.stepState === "waiting" ? Theme.muted : Theme.white
                                    opacity: stepRow.stepState === "waiting" ? 0.6 : 1
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 15
                                    font.bold: true
                                }
                                Line {
                                    text: modelData.detail
                                    color: modelData.detailColor
                                    font.pixelSize: 13
                                }
                                Loader {
                                    Layout.fillWidth: true
                                    active: modelData.child === "probes" || modelData.child === "chips"
                                    sourceComponent: modelData.child === "probes" ? probeList : chipFlow
                                }
                            }
                        }
                    }
                }
            }

            Line {
                Layout.alignment: Qt.AlignHCenter
                horizontalAlignment: Text.AlignHCenter
                text: page.v.notCounting || ""
            }
            NopayQuietButton {
                objectName: "nopay-picking-stop"
                Layout.alignment: Qt.AlignHCenter
                label: page.v.stopLabel || ""
                onTap: function() { st.stop() }
            }
            Line {
                objectName: "nopay-pick-footnote"
                horizontalAlignment: Text.AlignHCenter
                text: page.v.footnote || ""
                font.pixelSize: 11
            }
        }
    }

    Component {
        id: probeList
        ColumnLayout {
            id: plist
            readonly property var p: page.v.probes || ({ mode: "none" })
            spacing: 6
            Line {
                objectName: "nopay-pick-progress"
                visible: plist.p.mode === "progress"
                text: plist.p.progress || ""
            }
            Rectangle {
                objectName: "nopay-pick-badge"
                visible: plist.p.mode === "measured"
                readonly property color tone: plist.p.badgeOk ? "#6FD39B" : "#8fa6d1"
                implicitWidth: badgeText.implicitWidth + 20
                implicitHeight: 26
                radius: 13
                color: Qt.rgba(tone.r, tone.g, tone.b, 0.14)
                Text {
                    id: badgeText
                    objectName: "nopay-pick-badge-text"
                    anchors.centerIn: parent
                    text: plist.p.badge || ""
                    textFormat: Text.PlainText
                    color: parent.tone
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
            Repeater {
                model: plist.p.mode === "measured" ? plist.p.rows : []
                delegate: NopayProbeRow {
                    required property var modelData
                    objectName: "nopay-pick-row"
                    Layout.fillWidth: true
                    row: modelData
                }
            }
            NopayQuietButton {
                objectName: "nopay-pick-show-all"
                visible: (plist.p.showAll || "") !== ""
                label: plist.p.showAll || ""
                onTap: function() { st.showAll() }
            }
        }
    }
    Component {
        id: chipFlow
        Flow {
            spacing: 6
            Repeater {
                model: page.v.chips || []
                delegate: NopayCheckChip {
                    required property var modelData
                    look: modelData
                }
            }
        }
    }
}
