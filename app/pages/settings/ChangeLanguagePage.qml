import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The UI language among the twelve; a choice takes effect at once.
Rectangle {
    id: page
    objectName: "changeLanguagePage"
    readonly property alias state: language
    color: Theme.pageBase
    ChangeLanguagePageState { id: language }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 10
            PageHead { title: I18n.t("change_language") }
            Text {
                Layout.fillWidth: true
                text: I18n.t("change_language")
                horizontalAlignment: Text.AlignHCenter
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }
            Repeater {
                model: language.languages
                delegate: KitButton {
                    id: row
                    required property var modelData
                    objectName: "language_" + modelData.code
                    Accessible.name: modelData.name
                    Layout.fillWidth: true
                    implicitHeight: 52
                    callback: function() { language.choose(row.modelData.code) }
                    background: Rectangle {
                        radius: 12
                        color: row.down ? "#22304f" : Theme.navy
                        border.color: Theme.navyBorder
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        Rectangle {
                            Layout.leftMargin: 14
                            implicitWidth: 24
                            implicitHeight: 18
                            radius: 3
                            color: Theme.mutedBlue
                            Accessible.ignored: true
                            Text {
                                anchors.centerIn: parent
                                text: row.modelData.flag
                                color: Theme.white
                                font.pixelSize: 9
                                font.bold: true
                            }
                        }
                        Text {
                            objectName: "language_name_" + row.modelData.code
                            Layout.fillWidth: true
                            text: row.modelData.name
                            // Beside its flag, as the others: a right-to-left name
                            // would otherwise align itself to the far end.
                            horizontalAlignment: Text.AlignLeft
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                        }
                        KitIcon {
                            objectName: "language_mark_" + row.modelData.code
                            Layout.rightMargin: 14
                            name: "check"
                            size: 18
                            color: "#4caf50"
                            // Only the chosen language is ticked; the others keep its room.
                            opacity: row.modelData.current ? 1 : 0
                        }
                    }
                }
            }
        }
    }
}
