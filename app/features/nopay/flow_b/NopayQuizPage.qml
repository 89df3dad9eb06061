import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Flow B's quiz: a question per screen, then the plan. Every tap goes to the
// state; a back key skips on a question and steps back from the plan.
Item {
    id: page
    objectName: "nopay-quiz-page"
    required property var engine
    required property var session
    readonly property var v: st.view
    readonly property bool onResult: st.step === 5
    readonly property int step: st.step
    focus: true
    // The tapped card goes with its screen: the page keeps the keys.
    onStepChanged: page.forceActiveFocus()
    Keys.onEscapePressed: st.back()
    Keys.onBackPressed: st.back()

    NopayQuizPageState { id: st }
    Component.onCompleted: { st.start(page, page.engine, page.session); page.forceActiveFocus() }

    PrimaryBackground { anchors.fill: parent; kind: BgType.Simple }

    component Para: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        visible: text !== ""
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Strip: Rectangle {
        property string text
        Layout.fillWidth: true
        implicitHeight: stripText.implicitHeight + 20
        radius: 12
        color: "#26FFA25C"
        border.color: "#66FFA25C"
        Text {
            id: stripText
            anchors.fill: parent
            anchors.margins: 10
            text: parent.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#FFC48F"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }
    component Card: NopayOptionCard {
        required property var modelData
        objectName: modelData.key
        Layout.fillWidth: true
        iconName: modelData.icon
        cardTitle: modelData.title
        subtitle: modelData.sub
        badge: modelData.badge
        selected: modelData.selected
        leading: (modelData.flag || "") !== "" ? flagLeading : null
        property string flagCode: modelData.flag || ""
        Component { id: flagLeading; NpFlag { code: flagCode; size: 22 } }
    }

    NpBcAppBar {
        id: bar
        z: 2
        width: parent.width
        icon: page.onResult ? "back" : "close"
        barTitle: page.v.header || ""
        leadingKey: "nopay-quiz-close"
        leadingTooltip: page.onResult ? "" : (page.v.skipLabel || "")
        onTap: function() { if (page.onResult) st.back(); else st.skip() }
    }

    // A question.
    Flickable {
        id: question
        objectName: "nopay-quiz-" + st.step
        visible: !page.onResult
        anchors.fill: parent
        topMargin: 56
        contentHeight: qColumn.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: qColumn
            x: 20
            width: Math.min(page.width - 40, 560)
            spacing: 14
            RowLayout {
                Layout.fillWidth: true
                Row {
                    objectName: "nopay-quiz-dots"
                    property int count: page.v.dotCount || 0
                    Accessible.name: page.v.dotsLabel || ""
                    spacing: 6
                    Repeater {
                        model: parent.count
                        delegate: Rectangle {
                            required property int index
                            width: index === (page.v.dotIndex || 0) ? 28 : 12
                            height: 5
                            radius: 2.5
                            color: index === (page.v.dotIndex || 0) ? "#4F7BFF" : "#2A3A5A"
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "nopay-quiz-skip"
                    Layout.maximumWidth: 180
                    text: page.v.skipLabel || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    horizontalAlignment: Text.AlignRight
                    color: Theme.accentLight
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    KitTapArea {
                        anchors.fill: parent
                        label: page.v.skipLabel || ""
                        onClicked: st.skip()
                    }
                }
            }
            NopayCountryChip { code: page.v.countryCode || ""; text: page.v.countryChip || "" }
            Text {
                objectName: "nopay-quiz-title"
                Layout.fillWidth: true
                text: page.v.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 22
                font.bold: true
            }
            Para { text: page.v.sub || "" }
            Rectangle {
                objectName: "nopay-qe-benefits"
                visible: (page.v.benefits || []).length > 0
                Layout.fillWidth: true
                implicitHeight: benefitColumn.implicitHeight + 24
                radius: 14
                color: "#0E192D"
                ColumnLayout {
                    id: benefitColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    Repeater {
                        model: page.v.benefits || []
                        delegate: RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 8
                            KitIcon { Layout.alignment: Qt.AlignTop; name: modelData.icon; size: 16 }
                            Text {
                                Layout.fillWidth: true
                                text: "<b>" + modelData.title + "</b>. " + modelData.text
                                textFormat: Text.StyledText
                                wrapMode: Text.Wrap
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                        }
                    }
                }
            }
            Repeater {
                model: page.onResult ? [] : (page.v.options || [])
                delegate: Card {
                    onTap: function() { st.answer(st.step, modelData.value) }
                }
            }
            Repeater {
                model: page.v.schemes || []
                delegate: NopaySchemeLine {
                    required property var modelData
                    Layout.fillWidth: true
                    labels: modelData.labels
                    direct: modelData.direct
                }
            }
            RowLayout {
                visible: (page.v.nowText || "") !== ""
                spacing: 6
                KitIcon { name: page.v.nowIcon || ""; size: 14; color: Theme.muted }
                Para { objectName: "nopay-q3-now"; text: page.v.nowText || ""; font.pixelSize: 12 }
            }
            Para { objectName: "nopay-qe-footer"; text: page.v.footer || ""; font.pixelSize: 12 }
        }
    }

    // The plan.
    Item {
        objectName: "nopay-quiz-5"
        visible: page.onResult
        anchors.fill: parent
        anchors.topMargin: 56
        Flickable {
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: goColumn.top
            contentHeight: rColumn.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ColumnLayout {
                id: rColumn
                x: 20
                width: Math.min(page.width - 40, 560)
                spacing: 12
                Text {
                    Layout.fillWidth: true
                    text: page.v.title || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 22
                    font.bold: true
                }
                Flow {
                    objectName: "nopay-b5-chips"
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: page.onResult ? (page.v.chips || []) : []
                        delegate: NopayAnswerChip { required property var modelData; text: modelData }
                    }
                    Text {
                        objectName: "nopay-b5-change"
                        height: 24
                        verticalAlignment: Text.AlignVCenter
                        text: page.v.changeLabel || ""
                        textFormat: Text.PlainText
                        color: Theme.accentLight
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        KitTapArea {
                            anchors.fill: parent
                            label: page.v.changeLabel || ""
                            onClicked: st.change()
                        }
                    }
                }
                ColumnLayout {
                    objectName: "nopay-b5-skeleton"
                    visible: page.v.measuring === true
                    Layout.fillWidth: true
                    spacing: 10
                    Repeater {
                        model: [112, 86, 86]
                        delegate: Rectangle {
                            required property var modelData
                            Layout.fillWidth: true
                            implicitHeight: modelData
                            radius: 16
                            color: "#0E192D"
                            EndlessPulse on opacity {}
                        }
                    }
                }
                Rectangle {
                    id: schemeBox
                    objectName: "nopay-b5-scheme"
                    readonly property var s: page.v.scheme || ({})
                    visible: page.v.measuring === false
                    Layout.fillWidth: true
                    implicitHeight: schemeColumn.implicitHeight + 24
                    radius: 16
                    color: "#0E192D"
                    border.color: "#1C2E4E"
                    ColumnLayout {
                        id: schemeColumn
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            ColumnLayout {
                                spacing: 2
                                KitIcon { Layout.alignment: Qt.AlignHCenter; name: "person"; size: 18 }
                                Text {
                                    text: schemeBox.s.you || ""
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 11
                                }
                            }
                            Text { text: "\u2192"; color: "#6F93FF"; font.pixelSize: 16 }
                            KitIcon {
                                visible: schemeBox.s.pair === true
                                name: "alt_route"
                                size: 20
                            }
                            NpFlag {
                                visible: schemeBox.s.pair !== true && schemeBox.s.hasFlag === true
                                code: schemeBox.s.flag || ""
                                size: 22
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 0
                                    Text {
                                        objectName: "nopay-b5-scheme-name"
                                        Layout.fillWidth: implicitWidth > parent.width - msText.implicitWidth
                                        Layout.maximumWidth: parent.width - msText.implicitWidth
                                        text: schemeBox.s.name || ""
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        color: Theme.white
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 15
                                        font.bold: true
                                    }
                                    Text {
                                        id: msText
                                        objectName: "nopay-b5-scheme-ms"
                                        text: schemeBox.s.ms || ""
                                        textFormat: Text.PlainText
                                        color: "#6FD39B"
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 15
                                        font.bold: true
                                    }
                                    Item { Layout.fillWidth: true }
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: schemeBox.s.under || ""
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: Theme.muted
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                        }
                        Para {
                            objectName: "nopay-b5-direct"
                            text: schemeBox.s.directText || ""
                            font.pixelSize: 12
                        }
                    }
                }
                Repeater {
                    model: page.onResult ? (page.v.strips || []) : []
                    delegate: Strip { required property var modelData; objectName: modelData.key; text: modelData.text }
                }
                Repeater {
                    model: page.onResult ? (page.v.cards || []) : []
                    delegate: Card {
                        onTap: function() { st.choosePair(modelData.value === "pair") }
                    }
                }
            }
        }
        ColumnLayout {
            id: goColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 20
            spacing: 8
            NopayBigButton {
                objectName: "nopay-b5-go"
                Layout.fillWidth: true
                buttonHeight: 64
                cornerRadius: 24
                label: page.v.goLabel || ""
                onTap: page.v.goEnabled === true ? function() { st.go() } : null
            }
            Para {
                horizontalAlignment: Text.AlignHCenter
                text: page.v.caption || ""
                font.pixelSize: 12
            }
        }
    }
}
