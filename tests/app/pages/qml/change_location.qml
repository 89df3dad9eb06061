import QtQuick
import Tolvan.Pages

// The change-location page as the add-location flow opens it, with the free row on top.
ChangeLocationPage {
    offerFree: true
    freePosition: "top"
    freeLimits: ({ "rate_mbps": 10, "max_clients": 3 })
}
