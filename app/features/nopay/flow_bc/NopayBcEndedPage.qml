import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages
import "../flow_b"

// The end of a flow B or C test: what it did and the ways on. Every way
// out, a back key included, closes through the state with a word.
Rectangle {
    id: page
    objectName: page.flowC ? "nopay-ended-c" : "nopay-ended-b"
    required property var engine
    required property var end
    required property bool flowC
    readonly property var v: st.view
    color: "#070d1a"
    focus: true
    Keys.onEscapePressed: st.close("later")
    Keys.onBackPressed: st.close("later")

    NopayBcEndedPageState { id: st }
    Component.onCompleted: { st.start(page, page.engine, page.end, page.flowC); page.forceActiveFocus() }

    component Small: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        visible: text !== ""
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: (page.width - width) / 2
            y: 24
            width: Math.min(page.width - 48, 520)
            spacing: 14
            NopayBcPageTop { Layout.fillWidth: true; onClose: function() { st.close("later") } }
            NopayPowerBadge { Layout.alignment: Qt.AlignHCenter; icon: "power" }
            Small {
                objectName: "nopay-ended-away"
                visible: page.v.awayShown === true
                text: page.v.awayLabel || ""
                color: "#FFA25C"
            }
            Text {
                objectName: "nopay-ended-title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.v.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }
            Small { objectName: "nopay-ended-text"; text: page.v.text || ""; font.pixelSize: 14 }
            Rectangle {
                objectName: "nopay-ended-checked"
                Layout.fillWidth: true
                implicitHeight: checkedColumn.implicitHeight + 28
                radius: 16
                color: "#0E192D"
                border.color: "#1C2E4E"
                ColumnLayout {
                    id: checkedColumn
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 0
                    Text {
                        Layout.bottomMargin: 10
                        text: page.v.checkedHeader || ""
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Repeater {
                        model: page.v.checked || []
                        delegate: NopayCheckedLine {
                            required property var modelData
                            required property int index
                            objectName: "nopay-ended-line-" + index
                            text: modelData
                        }
                    }
                    ColumnLayout {
                        objectName: "nopay-ended-quiz"
                        visible: page.v.quizShown === true
                        Layout.fillWidth: true
                        spacing: 10
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#1C2E4E" }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 6
                            Repeater {
                                model: page.v.chips || []
                                delegate: NopayAnswerChip { required property var modelData; text: modelData }
                            }
                        }
                        Repeater {
                            model: page.v.schemes || []
                            delegate: NopaySchemeLine {
                                required property var modelData
                                required property int index
                                objectName: "nopay-ended-scheme-" + index
                                Layout.fillWidth: true
                                labels: modelData.labels
                                direct: modelData.direct
                            }
                        }
                    }
                }
            }
            NopayBigButton {
                objectName: "nopay-ended-keep"
                Layout.fillWidth: true
                buttonHeight: 64
                cornerRadius: 24
                label: page.v.keepLabel || ""
                onTap: function() { st.close("keep") }
            }
            Small { objectName: "nopay-ended-keep-line"; text: page.v.keepLine || "" }
            NopayOutlineButton {
                objectName: "nopay-ended-continue"
                Layout.fillWidth: true
                visible: page.v.continueShown === true
                label: page.v.continueLabel || ""
                onTap: function() { st.close("bonus") }
            }
            NopayOutlineButton {
                objectName: "nopay-ended-card-trial"
                Layout.fillWidth: true
                visible: page.v.cardTrialShown === true
                label: page.v.cardTrialLabel || ""
                onTap: function() { st.close("card_trial") }
            }
            Small {
                objectName: "nopay-ended-trial-line"
                visible: page.v.cardTrialShown === true && text !== ""
                text: page.v.trialLine || ""
            }
            NopayQuietButton {
                objectName: "nopay-ended-later"
                Layout.alignment: Qt.AlignHCenter
                label: page.v.laterLabel || ""
                onTap: function() { st.close("later") }
            }
        }
    }
}
