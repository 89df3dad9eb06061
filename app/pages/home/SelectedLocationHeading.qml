import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The selected location in large type, its flag before it and the city and
// label under it.
ColumnLayout {
    id: root
    property string labelTitle: ""
    property string location: ""
    property string detail: ""
    property string flagCode: ""
    spacing: 2

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        ServicePlaceFlag {
            visible: root.flagCode.length === 2
            flagCode: root.flagCode
            title: headingTitle.text
            size: 22
        }
        Text {
            id: headingTitle
            objectName: "selected-location-title"
            text: LocationTileText.headingTitle(root.labelTitle, root.location)
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 24
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
    }
    Text {
        objectName: "selected-location-detail"
        Layout.alignment: Qt.AlignHCenter
        visible: root.detail.trim().length > 0
        text: root.detail.trim()
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
        elide: Text.ElideRight
    }
}
