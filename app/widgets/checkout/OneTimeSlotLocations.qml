import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The slots of a one-time order with their locations: the fixed ones first,
// then the extra slots, each chosen or to choose, with a remove button.
ColumnLayout {
    id: slots
    // Per slot: null, or {city, country, flag}.
    property var entries: []
    property int fixedCount: 0
    property var pickCallback: null
    property var removeCallback: null

    readonly property int picked: {
        let n = 0
        for (let i = 0; i < entries.length; ++i) if (entries[i]) ++n
        return n
    }

    objectName: "one-time-slots"
    spacing: 8

    Text {
        objectName: "one-time-slots-title"
        Layout.fillWidth: true
        text: I18n.t("one_time_slots_title", { "picked": String(slots.picked), "count": String(slots.entries.length) })
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.weight: 700
    }
    Text {
        Layout.fillWidth: true
        text: I18n.t("one_time_slots_hint")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    Repeater {
        model: slots.entries.length
        delegate: TvFocusRing {
            id: row
            required property int index
            readonly property var entry: slots.entries[index]
            readonly property bool editable: index >= slots.fixedCount
            objectName: "one-time-slot-" + index
            Layout.fillWidth: true
            implicitHeight: 48
            radius: 12
            KitButton {
                id: rowControl
                objectName: "slotControl"
                anchors.fill: parent
                callback: row.editable && typeof slots.pickCallback === "function"
                          ? function() { slots.pickCallback(row.index) } : null
                background: Rectangle {
                    radius: 12
                    color: rowControl.down ? "#1affffff" : "#0dffffff"
                    border.width: 1
                    border.color: Theme.outline
                }
                contentItem: RowLayout {
                    spacing: 10
                    Item { implicitWidth: 2 }
                    Rectangle {
                        objectName: "one-time-slot-badge-" + row.index
                        implicitWidth: 24
                        implicitHeight: 24
                        radius: 12
                        color: row.entry ? Theme.accentBlue : "transparent"
                        border.width: row.entry ? 0 : 1
                        border.color: Theme.accentLight
                        Text {
                            anchors.centerIn: parent
                            text: row.index + 1
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            font.weight: 700
                        }
                    }
                    RoundFlag {
                        visible: !!row.entry && row.entry.flag.length === 2
                        code: row.entry ? row.entry.flag.toLowerCase() : ""
                        size: 20
                    }
                    Text {
                        objectName: "one-time-slot-text-" + row.index
                        Layout.fillWidth: true
                        text: !row.entry ? I18n.t("one_time_slot_choose")
                              : (row.entry.city.length === 0 || row.entry.city === row.entry.country
                                 ? row.entry.country : row.entry.country + " \u00b7 " + row.entry.city)
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: row.entry ? Theme.white : Theme.accentLight
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    Text {
                        objectName: "one-time-slot-add-" + row.index
                        visible: row.editable && !row.entry
                        text: "+"
                        color: Theme.accentLight
                        font.pixelSize: 20
                    }
                    TvFocusRing {
                        objectName: "one-time-slot-remove-" + row.index
                        visible: row.editable && !!row.entry
                        implicitWidth: 36
                        implicitHeight: 36
                        radius: 18
                        KitButton {
                            id: removeControl
                            anchors.fill: parent
                            callback: typeof slots.removeCallback === "function"
                                      ? function() { slots.removeCallback(row.index) } : null
                            KitToolTip {
                                visible: removeControl.hovered
                                text: I18n.t("one_time_slot_remove")
                            }
                            background: Item {}
                            contentItem: KitIcon {
                                name: "close"
                                size: 16
                                opacity: removeControl.enabled ? 1 : 0.4
                            }
                        }
                    }
                    Item {
                        visible: !row.editable
                        implicitWidth: 36
                    }
                    Item { implicitWidth: 2 }
                }
            }
        }
    }
}
