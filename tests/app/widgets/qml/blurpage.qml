import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

StackView {
    id: stack
    objectName: "stack"
    property int closeAfterMs: 300

    function showBlur() {
        stack.push(blurComponent, {below: stack.currentItem}, StackView.Immediate)
    }
    function showOther() { stack.push(otherComponent, {}, StackView.Immediate) }
    function showBarPage() { stack.push(barPageComponent, {}, StackView.Immediate) }

    initialItem: PrimaryBackground {
        objectName: "basePage"
        kind: BgType.Circle
        TolvanAppBar { objectName: "homeBar"; width: parent.width; title: "Home" }
        Text {
            anchors.centerIn: parent
            text: "Home"
            color: "white"
            font.pixelSize: 40
        }
    }
    Component {
        id: blurComponent
        BlurPage {
            closeAfterMs: stack.closeAfterMs
            Rectangle {
                width: 260
                height: 120
                radius: 20
                color: "#121b2e"
                Text {
                    anchors.centerIn: parent
                    text: "Password changed"
                    color: "white"
                    font.pixelSize: 18
                }
            }
        }
    }
    Component {
        id: barPageComponent
        PrimaryBackground {
            objectName: "barPage"
            TolvanAppBar { objectName: "pageBar"; width: parent.width; title: "Devices" }
        }
    }
    Component {
        id: otherComponent
        Rectangle { objectName: "otherPage"; color: "#0a1220" }
    }
}
