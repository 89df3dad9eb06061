import QtQuick
import Tolvan.Widgets

// Notices in each of the places a report must wait for: below the fold of
// a list, inside a hidden parent, inside a transparent fade, one pixel at
// the top edge and wholly above it; and notices of each severity.
Rectangle {
    width: 420
    height: 760
    color: "#101420"
    property alias fade: fade
    property alias hider: hider
    property alias list: list
    property string errorKey: "first"

    Flickable {
        id: list
        objectName: "impressionList"
        x: 0; y: 100
        width: 420; height: 300
        clip: true
        contentHeight: 2000
        ErrorNoticeText {
            objectName: "belowFold"
            y: 1500
            width: 400
            text: "Below the fold"
            origin: currentOrigin
            color: "white"
        }
    }
    Item {
        id: hider
        objectName: "hider"
        visible: false
        y: 420
        width: 420; height: 40
        ErrorNoticeText {
            objectName: "offstage"
            width: 400
            text: "Offstage"
            origin: currentOrigin
        }
    }
    Item {
        id: fade
        objectName: "fade"
        opacity: 0
        y: 470
        width: 420; height: 40
        Text {
            id: fading
            text: "Fading in"
            color: "white"
        }
        NoticeImpression {
            target: fading
            reason: "fading_notice"
            severity: "warning"
            presentation: "banner"
        }
    }
    Rectangle {
        id: topEdge
        y: 0
        width: 100; height: 1
        color: "red"
        NoticeImpression {
            target: topEdge
            reason: "top_edge"
            severity: "info"
            presentation: "banner"
        }
    }
    Rectangle {
        id: aboveTop
        y: -30
        width: 100; height: 20
        color: "red"
        NoticeImpression {
            target: aboveTop
            reason: "above_top"
            severity: "info"
            presentation: "banner"
        }
    }
    Text {
        id: keyed
        y: 600
        text: "Keyed"
        color: "white"
        NoticeImpression {
            target: keyed
            reason: "keyed_error"
            severity: "error"
            presentation: "inline"
            screen: "ImpressionsPage"
            identity: [errorKey]
        }
    }
}
