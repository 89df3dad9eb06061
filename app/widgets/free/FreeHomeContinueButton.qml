import QtQuick
import Tolvan.Widgets

// After the free period: the way on to a paid plan.
FreeOutlineAction {
    objectName: "free-home-continue-shared"
    filled: true
    label: I18n.t("free_home_ended_cta")
}
