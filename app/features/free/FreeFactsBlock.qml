import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The free tier's facts: its chips, the speed and period notes and the fair-use line.
ColumnLayout {
    id: block
    objectName: "free-facts"
    property var view: ({})
    property bool showChips: true
    property var terms: null
    spacing: 4
    Flow {
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        visible: block.showChips
        spacing: 6
        Repeater {
            model: block.view.chips || []
            delegate: Rectangle {
                required property string modelData
                width: chip.implicitWidth + 20
                height: 24
                radius: 12
                color: "#1B2E52"
                Text {
                    id: chip
                    anchors.centerIn: parent
                    text: modelData
                    textFormat: Text.PlainText
                    color: "#C8D3E6"
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
        }
    }
    component Note: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#9AB0D6"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    Note { text: block.view.speedNote || "" }
    Note { objectName: "free-period-note"; text: block.view.periodNote || "" }
    Flow {
        objectName: "free-fair-use"
        Layout.fillWidth: true
        spacing: 4
        Note { width: Math.min(implicitWidth, block.width); text: block.view.fairUse || "" }
        Text {
            objectName: "free-terms-link"
            height: 32
            verticalAlignment: Text.AlignVCenter
            text: block.view.termsLink || ""
            font.underline: true
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: "#8FA9FF"
            KitTapArea { anchors.fill: parent; label: parent.text; onClicked: if (block.terms) block.terms() }
        }
    }
}
