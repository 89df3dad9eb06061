import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Picks an hour and a minute on a 24-hour clock; closes with "HH:mm", or
// with nothing when dismissed.
DialogFrame {
    id: dialog
    objectName: "gift-time-picker"
    property int hour: 9
    property int minute: 0
    function two(n) { return String(n).padStart(2, "0") }
    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            GiftWheel {
                id: hours
                label: I18n.t("gift_picker_hour")
                valueText: dialog.two(hours.currentIndex)
                objectName: "gift-time-hours"
                model: 24
                currentIndex: dialog.hour
                visibleItemCount: 5
                delegate: Text {
                    required property int index
                    text: dialog.two(index)
                    color: Theme.white
                    horizontalAlignment: Text.AlignHCenter
                    opacity: 1.0 - Math.abs(Tumbler.displacement) / 3
                    font.pixelSize: 18
                }
            }
            Text { text: ":"; color: Theme.white; font.pixelSize: 18 }
            GiftWheel {
                id: minutes
                label: I18n.t("gift_picker_minute")
                valueText: dialog.two(minutes.currentIndex)
                objectName: "gift-time-minutes"
                model: 60
                currentIndex: dialog.minute
                visibleItemCount: 5
                delegate: Text {
                    required property int index
                    text: dialog.two(index)
                    color: Theme.white
                    horizontalAlignment: Text.AlignHCenter
                    opacity: 1.0 - Math.abs(Tumbler.displacement) / 3
                    font.pixelSize: 18
                }
            }
        }
        PrimaryTextButton {
            objectName: "gift-time-ok"
            Layout.fillWidth: true
            label: I18n.t("gift_picker_ok")
            callback: function() {
                dialog.choose(dialog.two(hours.currentIndex) + ":" + dialog.two(minutes.currentIndex))
            }
        }
    }
}
