import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The proposed fix: its card with the actions or the apply progress, the
// recommended option and the other options.
ColumnLayout {
    id: solutionRoot
    property var section: ({})
    property var model: null
    readonly property var card: solutionRoot.section.card || ({})
    spacing: 14

    Rectangle {
        objectName: solutionRoot.card.key || ""
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 36
        radius: 22
        border.width: 1
        border.color: Qt.alpha("#597cff", 0.45)
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0.0; color: "#14234a" }
            GradientStop { position: 1.0; color: "#0d1730" }
        }
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 18
            spacing: 10
            RowLayout {
                spacing: 6
                KitIcon { name: "verified"; size: 16; color: "#6fd39b" }
                Text {
                    text: solutionRoot.card.badge || ""
                    textFormat: Text.PlainText
                    color: "#6fd39b"
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                    font.bold: true
                    font.letterSpacing: 1.2
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    implicitWidth: 46
                    implicitHeight: 46
                    radius: 14
                    gradient: Gradient {
                        GradientStop { position: 0.0; color: "#4265e8" }
                        GradientStop { position: 1.0; color: "#2f4fc0" }
                    }
                    KitIcon { anchors.centerIn: parent; name: solutionRoot.card.icon || ""; size: 24; color: Theme.white }
                }
                Text {
                    Layout.fillWidth: true
                    text: solutionRoot.card.title || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 17
                    font.bold: true
                }
            }
            Text {
                visible: !!solutionRoot.card.whyHeading
                text: solutionRoot.card.whyHeading || ""
                textFormat: Text.PlainText
                color: "#d7e2f5"
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            Rectangle {
                objectName: "autofix-target"
                visible: !!solutionRoot.card.place
                implicitWidth: placeRow.implicitWidth + 20
                implicitHeight: 32
                radius: 16
                color: "#0b1426"
                RowLayout {
                    id: placeRow
                    anchors.centerIn: parent
                    spacing: 6
                    ServicePlaceFlag {
                        visible: !!solutionRoot.card.place && solutionRoot.card.place.country.length === 2
                        flagCode: solutionRoot.card.place ? solutionRoot.card.place.country.toLowerCase() : ""
                        size: 20
                    }
                    KitIcon {
                        visible: !solutionRoot.card.place || solutionRoot.card.place.country.length !== 2
                        name: "language"; size: 18; color: "#8fa6d1"
                    }
                    Text {
                        text: solutionRoot.card.place ? solutionRoot.card.place.name : ""
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.bold: true
                    }
                    Text {
                        visible: !!solutionRoot.card.place && !!solutionRoot.card.place.rtt
                        text: solutionRoot.card.place && solutionRoot.card.place.rtt ? "  \u00b7  " + solutionRoot.card.place.rtt : ""
                        textFormat: Text.PlainText
                        color: "#6fd39b"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
            }
            Repeater {
                model: solutionRoot.card.paragraphs || []
                Text {
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#c5d1ea"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    lineHeight: 1.35
                }
            }
            AutofixRouteDiagram {
                visible: !!solutionRoot.card.route
                Layout.fillWidth: true
                route: solutionRoot.card.route || ({})
            }
            Text {
                visible: (solutionRoot.card.tested || []).length > 0
                text: solutionRoot.card.testedTitle || ""
                textFormat: Text.PlainText
                color: "#d7e2f5"
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            Repeater {
                model: solutionRoot.card.tested || []
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    KitIcon { name: "check"; size: 16; color: "#6fd39b" }
                    Text {
                        Layout.fillWidth: true
                        text: modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#c5d1ea"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
            }
            Rectangle {
                objectName: "autofix-price"
                visible: !!solutionRoot.card.price
                Layout.fillWidth: true
                implicitHeight: priceRow.implicitHeight + 16
                radius: 12
                color: "#0b1426"
                RowLayout {
                    id: priceRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 10
                    spacing: 8
                    readonly property bool buy: solutionRoot.card.price ? solutionRoot.card.price.buy : false
                    KitIcon { name: priceRow.buy ? "shopping_bag" : "sell"; size: 16; color: priceRow.buy ? Theme.white : "#6fd39b" }
                    Text {
                        Layout.fillWidth: true
                        text: solutionRoot.card.price ? solutionRoot.card.price.text : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: priceRow.buy ? Theme.white : "#6fd39b"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
            }
            // The actions while ready.
            Repeater {
                model: solutionRoot.section.actions || []
                AutofixAction { Layout.fillWidth: true; action: modelData; model: solutionRoot.model }
            }
            // The progress of an apply.
            Rectangle {
                objectName: "autofix-apply-progress"
                visible: !!solutionRoot.section.progressRows
                Layout.fillWidth: true
                implicitHeight: progressColumn.implicitHeight + 24
                radius: 14
                color: "#0b1426"
                ColumnLayout {
                    id: progressColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 12
                    spacing: 10
                    Repeater {
                        model: solutionRoot.section.progressRows || []
                        RowLayout {
                            spacing: 10
                            AutofixStepGlyph { state: modelData.state; size: 20 }
                            Text {
                                Layout.fillWidth: true
                                text: modelData.text
                                textFormat: Text.PlainText
                                color: modelData.after ? "#55688f" : Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                font.weight: modelData.current ? Font.Bold : Font.Medium
                            }
                        }
                    }
                }
            }
            // An outcome: a checkout or a fix that did not help.
            Rectangle {
                id: outcomeBox
                objectName: "autofix-outcome"
                readonly property var outcome: solutionRoot.section.outcome
                readonly property color accent: outcome ? outcome.color : "#597cff"
                visible: !!outcome
                Layout.fillWidth: true
                implicitHeight: outcomeColumn.implicitHeight + 28
                radius: 16
                color: Qt.alpha(accent, 0.08)
                border.width: 1
                border.color: Qt.alpha(accent, 0.35)
                ColumnLayout {
                    id: outcomeColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 10
                    RowLayout {
                        spacing: 10
                        KitIcon {
                            name: outcomeBox.outcome ? outcomeBox.outcome.icon : ""
                            size: 30
                            color: outcomeBox.accent
                        }
                        Text {
                            Layout.fillWidth: true
                            text: outcomeBox.outcome ? outcomeBox.outcome.title : ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.bold: true
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: outcomeBox.outcome ? outcomeBox.outcome.text : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#c5d1ea"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Repeater {
                        model: outcomeBox.outcome ? outcomeBox.outcome.actions : []
                        AutofixAction { Layout.fillWidth: true; action: modelData; model: solutionRoot.model }
                    }
                }
            }
        }
    }

    // The option the server recommends.
    Rectangle {
        readonly property var option: solutionRoot.section.recommended
        objectName: option ? option.key : ""
        visible: !!option
        Layout.fillWidth: true
        implicitHeight: recommendedColumn.implicitHeight + 28
        radius: 18
        color: "#0f1a30"
        border.width: 1.2
        border.color: Qt.alpha("#6fd39b", 0.55)
        ColumnLayout {
            id: recommendedColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 8
            readonly property var option: parent.option || ({})
            RowLayout {
                spacing: 6
                KitIcon { name: "thumb_up"; size: 14; color: "#6fd39b" }
                Text {
                    text: recommendedColumn.option.badge || ""
                    textFormat: Text.PlainText
                    color: "#6fd39b"
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                    font.weight: Font.ExtraBold
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Rectangle {
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: 10
                    color: Qt.alpha("#6fd39b", 0.14)
                    KitIcon { anchors.centerIn: parent; name: recommendedColumn.option.icon || ""; size: 20; color: "#6fd39b" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: recommendedColumn.option.title || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Text {
                        Layout.fillWidth: true
                        text: recommendedColumn.option.why || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#c5d1ea"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Text {
                        visible: !!recommendedColumn.option.price
                        text: recommendedColumn.option.price || ""
                        textFormat: Text.PlainText
                        color: "#d7e2f5"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
            }
            TvFocusRing {
                Layout.alignment: Qt.AlignRight
                implicitWidth: recommendedChoose.implicitWidth
                implicitHeight: 36
                radius: 16
                SecondaryTextButton {
                    id: recommendedChoose
                    objectName: "autofix-recommended-choose"
                    label: recommendedColumn.option.choose || ""
                    callback: function() { solutionRoot.model.act("recommended", recommendedColumn.option.index) }
                }
            }
        }
    }

    // The other options.
    Repeater {
        model: solutionRoot.section.alternatives || []
        Rectangle {
            objectName: modelData.key
            Layout.fillWidth: true
            implicitHeight: 64
            radius: 16
            color: "#0f1a30"
            border.width: 1
            border.color: "#1e2e50"
            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10
                Rectangle {
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: 10
                    color: Qt.alpha("#597cff", 0.14)
                    KitIcon { anchors.centerIn: parent; name: modelData.icon; size: 20; color: "#597cff" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: modelData.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.bold: true
                    }
                    Text {
                        Layout.fillWidth: true
                        text: modelData.short
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: "#8fa6d1"
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
                TvFocusRing {
                    implicitWidth: altChoose.implicitWidth
                    implicitHeight: 36
                    radius: 16
                    SecondaryTextButton {
                        id: altChoose
                        label: modelData.choose
                        callback: function() { solutionRoot.model.act("alternative", modelData.index) }
                    }
                }
            }
        }
    }
}
