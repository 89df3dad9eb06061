import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// A location that works from Russia: a check and the words, green in a thin
// green outline; the text shrinks where the row is short of room.
LocationBadge {
    objectName: "location-ru-ok"
    symbol: "\u2713"
    text: I18n.t("location_ru_ok")
    tone: "#4cd08a"
    filled: false
    shrinks: true
}
