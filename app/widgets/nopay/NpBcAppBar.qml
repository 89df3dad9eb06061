import QtQuick
import Tolvan.Widgets

// The app bar of flows B and C: a leading icon button 16 from the start
// edge and the title at the end, 32 from the end edge.
TolvanAppBar {
    id: bar
    property string icon: "back"
    property var onTap: null
    property string barTitle
    property string leadingKey: ""
    property string leadingTooltip: ""

    automaticallyImplyLeading: false
    leadingWidth: 16 + 48
    leading: Component {
        Item {
            width: 16 + 48
            height: 48
            PrimaryIconButton {
                objectName: bar.leadingKey
                x: 16
                icon: bar.icon
                tooltip: bar.leadingTooltip
                callback: bar.onTap
            }
        }
    }
    actions: [
        Item {
            implicitWidth: titleText.implicitWidth + 28  // with the row's 4
            implicitHeight: 56
            width: implicitWidth
            height: 56
            AppBarTitleText {
                id: titleText
                objectName: "np-bc-app-bar-title"
                anchors.verticalCenter: parent.verticalCenter
                name: bar.barTitle
            }
        }
    ]
}
