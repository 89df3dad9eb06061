import QtQuick
import Tolvan.Widgets
import QtQuick.Layouts

// The server settings tile of a service's protocols and ports.
Rectangle {
    id: tile
    objectName: "open-protocol-ports"
    required property var model
    PortsTones { id: tones }
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 28
    radius: 18
    border.color: tones.outline
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: tones.card }
        GradientStop { position: 1; color: tones.surface }
    }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        Rectangle {
            implicitWidth: 40; implicitHeight: 40; radius: 10; color: tones.surface
            Text { anchors.centerIn: parent; text: "\u2B21"; color: tones.softAccent; font.pixelSize: 18 }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text { text: I18n.t("ports_title"); color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 15 }
            Text { Layout.fillWidth: true; text: I18n.t("ports_entry_sub"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
            Text {
                objectName: "ports-entry-status"
                readonly property string state: tile.model ? tile.model.state : ""
                visible: state.length > 0
                text: (state === "applying" ? "\u21BB " : state === "custom" ? "\u2699 " : "\u2713 ") + (tile.model ? tile.model.line : "")
                color: state === "applying" ? tones.warning : state === "custom" ? tones.softAccent : tones.positive
                font.family: "Raleway"
                font.pixelSize: 12
            }
        }
        Text { text: "\u203A"; color: "white"; font.pixelSize: 22 }
    }
    KitTapArea {
        anchors.fill: parent
        radius: tile.radius
        label: I18n.t("ports_title")
        onClicked: if (tile.model) tile.model.open()
    }
}
