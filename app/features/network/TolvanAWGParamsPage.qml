import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The eleven obfuscation parameters of a service's tolvan protocol.
Rectangle {
    id: page
    objectName: "tolvanAwgParamsPage"
    required property var model
    color: Theme.pageBase

    // The navigator's pages sit in no page stack, so the bar implies no back.
    Keys.onBackPressed: (event) => { event.accepted = true; navigator.pop() }
    Keys.onEscapePressed: (event) => { event.accepted = true; navigator.pop() }
    TolvanAppBar {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        title: page.model.title
        automaticallyImplyLeading: false
        leading: Component {
            PrimaryIconButton {
                objectName: "awg-params-back"
                callback: function() { navigator.pop() }
            }
        }
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        ColumnLayout {
            id: column
            width: parent.width - 32
            x: 16
            spacing: 8
            BusyIndicator { visible: page.model.loading; running: visible }
            Repeater {
                model: page.model.params
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Text { Layout.preferredWidth: 60; text: modelData.name.toUpperCase(); color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 14 }
                    TextField {
                        objectName: "awg-" + modelData.name
                        Layout.fillWidth: true
                        enabled: !page.model.loading && !page.model.saving
                        text: modelData.value
                        inputMethodHints: Qt.ImhDigitsOnly
                        onEditingFinished: page.model.setValue(modelData.name, text)
                    }
                }
            }
            Text {
                objectName: "awg-error"
                visible: page.model.error.length > 0
                Layout.fillWidth: true
                text: page.model.error
                color: Theme.redAccent
                wrapMode: Text.Wrap
            }
            PrimaryTextButton {
                objectName: "awg-save"
                label: I18n.t("save")
                callback: function() { page.model.save() }
            }
        }
    }
}
