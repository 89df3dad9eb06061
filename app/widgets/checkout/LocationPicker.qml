import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The cities of the countries with a search box; a tap picks one. Its state
// gives `rows` for its `query` and takes `pick(row)`.
ColumnLayout {
    id: picker
    property var pickerState

    objectName: "location-picker"
    spacing: 8

    KitTextField {
        objectName: "location-picker-search"
        Layout.fillWidth: true
        placeholderText: I18n.t("location_picker_search")
        onTextEdited: picker.pickerState.query = text
    }
    ListView {
        objectName: "location-picker-list"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        spacing: 6
        model: picker.pickerState ? picker.pickerState.rows : []
        delegate: TvFocusRing {
            id: row
            required property var modelData
            required property int index
            objectName: modelData.key
            width: ListView.view.width
            implicitHeight: 48
            radius: 12
            KitButton {
                id: rowControl
                anchors.fill: parent
                callback: function() { picker.pickerState.pick(row.index) }
                background: Rectangle {
                    radius: 12
                    color: rowControl.down ? "#1affffff" : "#0dffffff"
                    border.width: 1
                    border.color: Theme.outline
                }
                contentItem: RowLayout {
                    spacing: 10
                    Item { implicitWidth: 2 }
                    RoundFlag {
                        visible: row.modelData.flag.length === 2
                        code: row.modelData.flag
                        size: 22
                    }
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.city.length > 0 && row.modelData.city !== row.modelData.country
                              ? row.modelData.country + " \u00b7 " + row.modelData.city : row.modelData.country
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                }
            }
        }
    }
}
