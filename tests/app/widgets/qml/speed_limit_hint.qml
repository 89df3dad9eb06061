import QtQuick
import Tolvan.Widgets

PrimaryBackground {
    kind: BgType.Simple
    property int runs: 0

    Column {
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16
        SpeedLimitRecreateHint {
            objectName: "plainHint"
            width: parent.width
        }
        SpeedLimitRecreateHint {
            objectName: "linkHint"
            width: parent.width
            action: function() { runs += 1 }
        }
    }
}
