import QtQuick
import Tolvan.Widgets
import QtQuick.Controls
import QtQuick.Layouts

// A small label in a tone, with a spinner before it while busy.
RowLayout {
    id: tag
    property string text: ""
    property string tone: "muted"
    property bool busy: false
    PortsTones { id: tones }
    spacing: 4
    KitBusyIndicator { visible: tag.busy; running: tag.busy; implicitWidth: 14; implicitHeight: 14 }
    Text {
        text: tag.text
        color: tones.of(tag.tone)
        font.family: "Raleway"
        font.weight: Font.DemiBold
        font.pixelSize: 12
    }
}
