import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One line under a location tile whose split exit is down: which exit, and
// that its traffic goes direct meanwhile.
Item {
    id: row
    objectName: "split-exit-row-" + serviceId
    property string serviceId: ""
    // The exit's place; empty when the exit is not among the listed services.
    property string placeName: ""

    implicitHeight: 18

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 64
        spacing: 6
        Rectangle {
            Layout.preferredWidth: 7
            Layout.preferredHeight: 7
            radius: 3.5
            color: "#FFB020"
        }
        Text {
            objectName: "split-exit-row-text"
            Layout.fillWidth: true
            text: row.placeName.length > 0 ? I18n.t("split_exit_unavailable_row", {"0": row.placeName})
                                           : I18n.t("split_exit_unavailable")
            textFormat: Text.PlainText
            color: "#FFB020"
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
    }
}
