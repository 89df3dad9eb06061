import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// A location that may not open from Russia: amber on a faint amber fill.
LocationBadge {
    objectName: "location-ru-warning"
    text: I18n.t("location_ru_warning")
    tone: "#e6b84d"
}
