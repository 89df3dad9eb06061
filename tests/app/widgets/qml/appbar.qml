import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

Item {
    property int barTaps: 0

    PrimaryBackground {
        objectName: "page"
        anchors.fill: parent
        kind: BgType.Simple

        Flickable {
            id: flick
            objectName: "pageFlick"
            anchors.fill: parent
            contentHeight: rows.y + rows.height + 40
            Column {
                id: rows
                x: 16
                y: Kit.appBarInset(SafeArea.top)
                width: parent.width - 32
                spacing: 10
                Repeater {
                    model: 14
                    Rectangle {
                        width: rows.width
                        height: 52
                        radius: 14
                        color: index % 2 ? "#2f5bea" : "#e8eefc"
                        Text {
                            anchors.centerIn: parent
                            text: "Row " + (index + 1)
                            color: index % 2 ? "#ffffff" : "#0a1220"
                            font.pixelSize: 18
                        }
                    }
                }
            }
        }
        ListView {
            id: sideways
            objectName: "sidewaysList"
            y: 300
            width: parent.width
            height: 40
            orientation: ListView.Horizontal
            model: 10
            delegate: Item { width: 120; height: 40 }
        }
        TolvanAppBar {
            objectName: "bar"
            width: parent.width
            title: "Settings"
            scrollTarget: flick
            actions: [ PrimaryIconButton { icon: "close"; callback: function() {} } ]
        }
        TolvanAppBar {
            objectName: "sidewaysBar"
            y: 400
            width: parent.width
            title: "Sideways"
            scrollTarget: sideways
            visible: false
        }
        TolvanAppBar {
            objectName: "colourBar"
            y: 560
            width: parent.width
            title: "Coloured"
            backdropColor: "#123456"
        }
    }
    TolvanAppBar {
        objectName: "outsideBar"
        y: 640
        width: parent.width
        title: "Outside"
    }
    PrimaryAppBar {
        objectName: "homeBar"
        y: 700
        width: parent.width
        callback: function() { barTaps += 1 }
        trigger: Component {
            Rectangle {
                objectName: "homeTrigger"
                implicitWidth: 900
                implicitHeight: 40
                radius: 20
                color: "#7b4ee8"
            }
        }
        actions: [ PrimaryIconButton { icon: "close"; callback: function() {} } ]
    }
}
