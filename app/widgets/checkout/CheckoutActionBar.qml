import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The bar pinned to the bottom of a checkout screen: the summary, the amount
// or the promo breakdown that replaces it, the page's pay action as given,
// then an optional secondary action, notices and legal links.
Rectangle {
    id: bar
    property bool centered: true
    // {label, value, kind} rows, or null for the plain amount.
    property var totals: null
    property string summary
    property string amount
    property string amountCaption
    property string amountNote
    property Component action: null
    property Component secondaryAction: null
    property Component notices: null
    property Component footer: null
    // The system's bottom inset the bar keeps clear of.
    property real bottomInset: 0

    readonly property bool hasTotals: totals !== null && totals !== undefined && totals.length > 0
    readonly property real sidePadding: centered ? CheckoutKit.columnPadding(width) : 16

    objectName: "checkout-action-bar"
    color: "#0b1424"
    implicitHeight: column.implicitHeight + 24 + bottomInset

    Rectangle {
        objectName: "checkout-action-bar-border"
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: Theme.navyBorder
    }

    ColumnLayout {
        id: column
        anchors.top: parent.top
        anchors.topMargin: 12
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: bar.sidePadding
        anchors.rightMargin: bar.sidePadding
        spacing: 0

        Repeater {
            model: bar.hasTotals ? bar.totals : []
            delegate: RowLayout {
                id: totalLine
                required property var modelData
                required property int index
                readonly property bool due: modelData.kind === "due"
                objectName: "checkout-total-" + modelData.kind
                Layout.fillWidth: true
                Layout.topMargin: due ? 4 : 0
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    text: totalLine.modelData.label
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: totalLine.due ? Theme.white : Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: totalLine.due ? 15 : 13
                    font.weight: totalLine.due ? 700 : 400
                }
                Text {
                    objectName: "checkout-total-value-" + totalLine.modelData.kind
                    text: totalLine.modelData.value
                    textFormat: Text.PlainText
                    color: totalLine.due ? Theme.white
                                         : (totalLine.modelData.kind === "discount" ? "#5fe3a1" : Theme.muted)
                    font.family: Theme.fontFamily
                    font.pixelSize: totalLine.due ? 20 : 13
                    font.weight: totalLine.due ? 700 : 400
                    font.strikeout: totalLine.modelData.kind === "before"
                }
            }
        }
        Item {
            visible: bar.hasTotals
            implicitHeight: 6
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Text {
                objectName: "checkout-summary"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                text: bar.summary
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            ColumnLayout {
                objectName: "checkout-amount"
                visible: bar.amount.length > 0 && !bar.hasTotals
                Layout.alignment: Qt.AlignBottom
                spacing: 2
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    spacing: 6
                    Text {
                        objectName: "checkout-amount-text"
                        text: bar.amount
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 22
                        font.weight: 700
                    }
                    Text {
                        objectName: "checkout-amount-caption"
                        visible: bar.amountCaption.length > 0
                        text: bar.amountCaption
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
                Text {
                    objectName: "checkout-amount-note"
                    visible: bar.amountNote.length > 0
                    Layout.alignment: Qt.AlignRight
                    text: bar.amountNote
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
        }
        Loader {
            objectName: "checkout-action"
            Layout.fillWidth: true
            Layout.topMargin: 10
            sourceComponent: bar.action
        }
        Loader {
            objectName: "checkout-secondary-action"
            Layout.fillWidth: true
            Layout.topMargin: 8
            active: bar.secondaryAction !== null
            visible: active
            sourceComponent: bar.secondaryAction
        }
        Loader {
            objectName: "checkout-notices"
            Layout.fillWidth: true
            Layout.topMargin: 8
            active: bar.notices !== null
            visible: active
            sourceComponent: bar.notices
        }
        Loader {
            objectName: "checkout-footer"
            Layout.fillWidth: true
            Layout.topMargin: 4
            active: bar.footer !== null
            visible: active
            sourceComponent: bar.footer
        }
    }
}
