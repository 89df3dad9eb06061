import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The free tier's location field: the chosen place with its flag; pressing it
// opens a sheet of every choice, the current one checked. It holds no choice
// of its own: `callback` hears each pick, also of the current one, and
// without it the field cannot be pressed.
Item {
    id: selector
    // The element key; the sheet is `key` + "-sheet", its rows `key` + "-" + value.
    property string key: "free-location-selector"
    // Each {value, label}; an item without a text label shows an empty one.
    property var items: []
    property var value: undefined
    property var initialValue: undefined
    // The label when no item matches: the decoration's, else the hint's.
    property string label: ""
    property string hint: ""
    // Two-letter country code of each value, by the value's text.
    property var countryCodes: ({})
    property var callback: null

    readonly property var current: value !== undefined && value !== null ? value : initialValue
    readonly property int currentIndex: {
        for (let i = 0; i < items.length; ++i)
            if (current !== undefined && current !== null && items[i].value === current) return i
        return -1
    }
    readonly property string shownLabel: currentIndex >= 0 ? labelOf(items[currentIndex])
                                        : label.length > 0 ? label : hint

    function labelOf(item) { return item && typeof item.label === "string" ? item.label : "" }
    function codeOf(v) {
        if (v === undefined || v === null) return ""
        const c = countryCodes[String(v)]
        return typeof c === "string" ? c : ""
    }

    objectName: key
    implicitWidth: 320
    implicitHeight: 52
    Layout.fillWidth: true

    // A country's flag stand-in: its code on a rounded 24 by 18 plate.
    component Flag: Rectangle {
        property string code
        objectName: "free-flag-" + code
        width: 24
        height: 18
        radius: 3
        color: Qt.hsla(((code.charCodeAt(0) || 0) * 31 + (code.charCodeAt(1) || 0) * 7) % 360 / 360,
                       0.55, 0.42, 1)
        Text {
            anchors.centerIn: parent
            text: parent.code.toUpperCase()
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 9
            font.bold: true
        }
    }

    // Keeps a label without a flag in line with the flagged ones.
    Component {
        id: blank
        Item { implicitWidth: 24; implicitHeight: 18 }
    }

    TextByIconButton {
        id: field
        objectName: selector.key + "-field"
        anchors.fill: parent
        radius: 12
        label: selector.shownLabel
        fontSize: 14
        backgroundColor: "#0E192D"
        borderColor: "#13233F"
        trailingAsset: "assets/images/buttons/arrow_right.png"
        readonly property string flagCode: selector.codeOf(selector.current)
        leadingComponent: flagCode.length > 0 ? fieldFlag : blank
        callback: selector.callback ? function() { sheet.open() } : null
        Component {
            id: fieldFlag
            Flag { code: field.flagCode }
        }
    }

    Popup {
        id: sheet
        objectName: selector.key + "-sheet"
        parent: Overlay.overlay
        modal: true
        width: parent ? Math.min(parent.width, 520) : 320
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        padding: 0
        height: parent ? Math.min(rows.implicitHeight + 48, parent.height * 0.8) : 320
        background: Item {}
        contentItem: PrimaryBackground {
            kind: BgType.Simple
            radius: 20
            Flickable {
                id: flick
                anchors.fill: parent
                anchors.margins: 24
                clip: true
                contentWidth: width
                contentHeight: rows.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                Column {
                    id: rows
                    width: flick.width
                    spacing: 8
                    Repeater {
                        model: selector.items
                        delegate: TextByIconButton {
                            id: row
                            required property var modelData
                            required property int index
                            readonly property string flagCode: selector.codeOf(modelData.value)
                            objectName: selector.key + "-" + modelData.value
                            width: rows.width
                            height: 55
                            radius: 12
                            fontSize: 16
                            label: selector.labelOf(modelData)
                            backgroundColor: "#0E192D"
                            borderColor: "#13233F"
                            trailingAsset: index === selector.currentIndex
                                           ? "assets/images/buttons/checkmark_fill.png"
                                           : "assets/images/buttons/tick.png"
                            leadingComponent: flagCode.length > 0 ? rowFlag : blank
                            callback: function() {
                                const chosen = row.modelData.value
                                sheet.close()
                                if (selector.callback) selector.callback(chosen)
                            }
                            Component {
                                id: rowFlag
                                Flag { code: row.flagCode }
                            }
                        }
                    }
                }
            }
        }
    }
}
