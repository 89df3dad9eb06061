import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Picks a day between `first` and `last` (ISO dates); closes with the ISO
// date, or with nothing when dismissed.
DialogFrame {
    id: dialog
    objectName: "gift-date-picker"
    property string first
    property string initial
    property string last
    readonly property date firstDate: new Date(first + "T12:00:00")
    readonly property int dayCount: Math.max(1, Math.round((new Date(last + "T12:00:00") - firstDate) / 86400000) + 1)
    function dayAt(i) {
        const d = new Date(firstDate.getTime())
        d.setDate(d.getDate() + i)
        return d
    }
    function iso(d) {
        return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-"
                + String(d.getDate()).padStart(2, "0")
    }
    contentItem: ColumnLayout {
        spacing: 12
        GiftWheel {
            id: days
            objectName: "gift-date-tumbler"
            label: I18n.t("gift_picker_day")
            valueText: days.currentItem ? days.currentItem.text : ""
            Layout.fillWidth: true
            Layout.preferredHeight: 200
            visibleItemCount: 5
            model: dialog.dayCount
            currentIndex: Math.max(0, Math.round((new Date(dialog.initial + "T12:00:00") - dialog.firstDate) / 86400000))
            delegate: Text {
                required property int index
                text: dialog.dayAt(index).toLocaleDateString(Qt.locale(I18n.locale), Locale.ShortFormat)
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: Theme.white
                opacity: 1.0 - Math.abs(Tumbler.displacement) / 3
                font.family: Theme.fontFamily
                font.pixelSize: 16
            }
        }
        PrimaryTextButton {
            objectName: "gift-date-ok"
            Layout.fillWidth: true
            label: I18n.t("gift_picker_ok")
            callback: function() { dialog.choose(dialog.iso(dialog.dayAt(days.currentIndex))) }
        }
    }
}
