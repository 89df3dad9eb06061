import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// A recommended location: a star and the word, pale blue on a faint blue fill.
LocationBadge {
    objectName: "location-recommended"
    symbol: "\u2605"
    text: I18n.t("location_recommended")
    tone: "#9fc3ff"
}
