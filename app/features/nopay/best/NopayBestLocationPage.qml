import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The best-location test over the running test's places, one view per phase.
PrimaryBackground {
    id: page
    objectName: "nopay-best-page"
    required property var session
    readonly property var v: st.view
    kind: BgType.Simple
    focus: true
    Keys.onEscapePressed: st.back()
    Keys.onBackPressed: st.back()

    NopayBestLocationState { id: st }
    Component.onCompleted: { st.start(page, page.session); page.forceActiveFocus() }
    Component.onDestruction: st.dispose()

    component Line: Text {
        Layout.fillWidth: true
        visible: text !== ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    component Heading: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 20
        font.bold: true
    }
    component Action: AbstractButton {
        id: action
        property string label: ""
        Layout.fillWidth: true
        implicitHeight: 50
        opacity: enabled ? 1 : 0.5
        activeFocusOnTab: true
        Accessible.name: label
        background: Rectangle { radius: 14; color: "#2A60F0" }
        TvFocusDecoration { anchors.fill: parent; z: 1; radius: 14; visible: action.visualFocus }
        contentItem: Text {
            text: action.label
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
        }
    }
    component Row_: AbstractButton {
        id: row
        property var r: ({})
        objectName: r.key || ""
        Layout.fillWidth: true
        implicitHeight: 56
        activeFocusOnTab: true
        Accessible.name: [r.country || "", r.city || "", r.right || ""].filter(function(t) { return t !== "" }).join(", ")
        TvFocusDecoration { anchors.fill: parent; z: 1; radius: 12; visible: row.visualFocus }
        background: Rectangle {
            radius: 12
            color: row.r.selected === true ? "#1f3566" : "#14213d"
            border.color: row.r.selected === true ? "#5C9DFF" : "#22ffffff"
        }
        contentItem: RowLayout {
            spacing: 10
            Item { implicitWidth: 2 }
            Rectangle {
                implicitWidth: 22
                implicitHeight: 22
                radius: row.r.flag ? 11 : 0
                color: "#33ffffff"
                Text {
                    anchors.centerIn: parent
                    text: (row.r.flag || "").toUpperCase()
                    color: Theme.white
                    font.pixelSize: 9
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    Text {
                        text: row.r.country || ""
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    Text {
                        objectName: (row.r.key || "") + "-fastest"
                        visible: row.r.fastest === true
                        text: row.r.fastestLabel || ""
                        color: "#4CD08A"
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                    Text {
                        objectName: (row.r.key || "") + "-current"
                        visible: row.r.current === true
                        text: row.r.currentLabel || ""
                        color: "#7DB2FF"
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
                Line { text: row.r.city || ""; color: "#A9B8D4"; font.pixelSize: 12 }
            }
            ColumnLayout {
                spacing: 2
                Text {
                    Layout.alignment: Qt.AlignRight
                    text: row.r.right || ""
                    color: row.r.answered === true ? Theme.white : Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                Text {
                    Layout.alignment: Qt.AlignRight
                    visible: text !== ""
                    text: row.r.speed || ""
                    color: row.r.speedValid === true ? "#4CD08A" : Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
            Item { implicitWidth: 2 }
        }
    }

    TolvanAppBar {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        automaticallyImplyLeading: false
        title: page.v.title || ""
        scrollTarget: list
        leading: Component {
            PrimaryIconButton {
                objectName: "nopay-best-back"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { st.back() }
            }
        }
    }

    Flickable {
        id: list
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            x: 16
            y: 8
            width: Math.min(list.width - 32, 560)
            spacing: 12
            opacity: 1
            Behavior on opacity { NumberAnimation { duration: 240 } }
            readonly property string phase: page.v.phase || ""
            onPhaseChanged: { opacity = 0; opacity = 1 }

            // intro
            ColumnLayout {
                objectName: "nopay-best-intro"
                visible: column.phase === "intro"
                Layout.fillWidth: true
                spacing: 10
                Heading { text: page.v.heading || "" }
                Line { objectName: "nopay-best-body"; text: page.v.body || "" }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: column.phase === "intro" ? (page.v.chips || []) : []
                        delegate: Rectangle {
                            required property var modelData
                            radius: 12
                            color: "#1c2a48"
                            implicitWidth: chip.implicitWidth + 16
                            implicitHeight: 26
                            Text {
                                id: chip
                                anchors.centerIn: parent
                                text: modelData.text
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                            }
                        }
                    }
                }
                KitCheckBox {
                    objectName: "nopay-best-full-speed"
                    Layout.fillWidth: true
                    enabled: page.v.fullEnabled === true
                    checked: page.v.fullCheck === true
                    text: page.v.speedTitle || ""
                    onToggled: st.setFullCheck(checked)
                }
                Line { text: page.v.speedBody || "" }
                Action {
                    objectName: "nopay-best-start"
                    label: page.v.startLabel || ""
                    onClicked: st.startRun()
                }
                Line { text: page.v.startHint || ""; horizontalAlignment: Text.AlignHCenter }
                Line {
                    objectName: "nopay-best-switches"
                    text: page.v.hint || ""
                    horizontalAlignment: Text.AlignHCenter
                }
            }

            // measuring
            ColumnLayout {
                objectName: "nopay-best-measuring"
                visible: column.phase === "measuring" && page.v.download !== true
                Layout.fillWidth: true
                spacing: 10
                Heading { text: page.v.heading || "" }
                Line { objectName: "nopay-best-progress"; text: page.v.progressText || "" }
                KitProgressBar {
                    Layout.fillWidth: true
                    indeterminate: (page.v.progress || 0) < 0
                    value: Math.max(0, page.v.progress || 0)
                }
                Repeater {
                    model: column.phase === "measuring" ? (page.v.rows || []) : []
                    delegate: Row_ { required property var modelData; r: modelData; enabled: false }
                }
                Action {
                    objectName: "nopay-best-cancel"
                    label: page.v.cancelLabel || ""
                    onClicked: st.cancel()
                }
            }

            // download stage of the full check
            ColumnLayout {
                objectName: "nopay-best-download"
                visible: column.phase === "measuring" && page.v.download === true
                Layout.fillWidth: true
                spacing: 10
                Heading { text: page.v.heading || "" }
                Line { text: page.v.scope || "" }
                Row_ { visible: !!page.v.row; r: page.v.row || ({}); enabled: false }
                Rectangle {
                    Layout.fillWidth: true
                    radius: 14
                    color: "#14213d"
                    implicitHeight: 64
                    RowLayout {
                        anchors.fill: parent
                        anchors.margins: 14
                        Line { text: page.v.stageText || ""; color: Theme.white }
                        PrimaryLoading { visible: page.v.downloading !== true; size: 20 }
                        Text {
                            visible: page.v.downloading === true
                            text: page.v.speed || ""
                            color: "#4CD08A"
                            font.family: Theme.fontFamily
                            font.pixelSize: 18
                        }
                    }
                }
                Line { text: page.v.locationsText || "" }
                Action {
                    objectName: "nopay-best-cancel-speed"
                    label: page.v.cancelLabel || ""
                    onClicked: st.cancel()
                }
            }

            // done
            ColumnLayout {
                objectName: "nopay-best-results"
                visible: column.phase === "done"
                Layout.fillWidth: true
                spacing: 10
                Heading { text: page.v.heading || "" }
                Line {
                    objectName: "nopay-best-lead"
                    text: page.v.lead || ""
                    color: page.v.leadCurrent === true ? "#4CD08A" : Theme.muted
                }
                Line { objectName: "nopay-best-via"; text: page.v.viaTunnel || "" }
                Repeater {
                    model: column.phase === "done" ? (page.v.rows || []) : []
                    delegate: Row_ {
                        required property var modelData
                        r: modelData
                        enabled: page.v.busy !== true
                        onClicked: st.select(modelData.packageId)
                    }
                }
                Repeater {
                    model: column.phase === "done" ? (page.v.silent || []) : []
                    delegate: Row_ { required property var modelData; r: modelData; enabled: false }
                }
                Line { text: page.v.scope || "" }
                Line { objectName: "nopay-best-fallback"; text: page.v.fallback || "" }
                PrimaryLoading {
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.v.busy === true
                    size: 24
                }
                Action {
                    objectName: "nopay-best-apply"
                    visible: page.v.busy !== true
                    label: page.v.applyLabel || ""
                    onClicked: st.apply()
                }
                Line {
                    objectName: "nopay-best-error"
                    text: page.v.error || ""
                    color: Theme.redAccent
                }
                Line { text: page.v.hint || ""; horizontalAlignment: Text.AlignHCenter }
                Action {
                    objectName: "nopay-best-retry"
                    enabled: page.v.busy !== true
                    label: page.v.retryLabel || ""
                    onClicked: st.retry()
                }
            }

            // failed
            ColumnLayout {
                objectName: "nopay-best-failed"
                visible: column.phase === "failed"
                Layout.fillWidth: true
                spacing: 10
                Heading { text: page.v.heading || "" }
                Line { text: page.v.body || "" }
                Action {
                    objectName: "nopay-best-retry"
                    label: page.v.retryLabel || ""
                    onClicked: st.retry()
                }
            }
        }
    }
}
