import QtQuick
import Tolvan.Widgets

// After the free period: the way on to a paid plan.
PrimaryTextButton {
    objectName: "freeHomeContinueButton"
    property var tapped: null
    implicitHeight: 48
    label: I18n.t("free_home_ended_cta")
    callback: tapped
}
