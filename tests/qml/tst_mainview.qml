import QtQuick
import QtTest
import Ondaline

// The main view's components with rows from a plain list model, so that
// every state of a source can be shown without a player.
TestCase {
    id: testCase
    name: "MainView"
    visible: true
    when: windowShown
    width: 720
    height: 540

    Component {
        id: indicatorComponent
        OLIndicator {}
    }

    Component {
        id: levelComponent
        OLLevelIndicatorItem {
            width: 152
            height: 30
        }
    }

    Component {
        id: headerComponent
        OLMainViewHeaderItem {
            width: 520
        }
    }

    ListModel {
        id: rows
    }

    Component {
        id: listComponent
        ListView {
            property var devices: []
            property int tick: 0
            width: 520
            height: 540
            model: rows
            delegate: OLSourceDelegateItem {
                tick: ListView.view.tick
                recordDevices: ListView.view.devices
                sourceCount: rows.count
            }
        }
    }

    function row(fields) {
        const base = {
            streamUrl: "", isRecordDevice: false, isActive: false, activityDurationMs: 0,
            isConnected: false, connectionDurationMs: 0, isSilentSound: true, soundDurationMs: 0,
            isStalled: false, isSilentSoundByLevel: false, avgLevel: 0, avgLevelDb: -Infinity,
            volumeLevel: 1.0
        }
        for (const key in fields)
            base[key] = fields[key]
        return base
    }

    function createList(rowFields, devices) {
        rows.clear()
        for (const fields of rowFields)
            rows.append(row(fields))
        const list = createTemporaryObject(listComponent, testCase, { devices: devices || [] })
        list.forceLayout()
        return list
    }

    function init() {
        rows.clear()
    }

    function test_formatDuration_data() {
        return [
            { tag: "zero", ms: 0, text: "0h 0min 0sec" },
            { tag: "minute and seconds", ms: 65000, text: "0h 1min 5sec" },
            { tag: "negative as its absolute value", ms: -65000, text: "0h 1min 5sec" },
            { tag: "just below a day", ms: 86399999, text: "23h 59min 59sec" },
            { tag: "day, hour, minute, second", ms: 90061000, text: "1d 1h 1min 1sec" },
            { tag: "hours wrap into days", ms: 3 * 86400000 + 25 * 3600000, text: "4d 1h 0min 0sec" },
        ]
    }

    function test_formatDuration(data) {
        const indicator = createTemporaryObject(indicatorComponent, testCase)
        compare(indicator.formatDuration(data.ms), data.text)
    }

    function test_levelBar_data() {
        return [
            { tag: "half level, active", level: 0.5, active: true, silent: false, stalled: false,
              fraction: 0.5, color: "#0064fa" },
            { tag: "above full scale stops at full", level: 1.7, active: true, silent: false, stalled: false,
              fraction: 1.0, color: "#0064fa" },
            { tag: "inactive", level: 0.25, active: false, silent: false, stalled: false,
              fraction: 0.25, color: "#808080" },
            { tag: "silent", level: 0.001, active: true, silent: true, stalled: false,
              fraction: 0.001, color: "#ff0000" },
            { tag: "stalled is not shown as silence", level: 0, active: false, silent: true, stalled: true,
              fraction: 0, color: "#808080" },
        ]
    }

    function test_levelBar(data) {
        const item = createTemporaryObject(levelComponent, testCase, {
            isConnected: true, avgLevel: data.level, isActive: data.active,
            isSilentSoundByLevel: data.silent, isStalled: data.stalled, avgLevelDb: -6
        })
        const bar = findChild(item, "levelBar")
        compare(bar.width, Math.round(150 * data.fraction))
        compare(bar.height, 28)
        verify(Qt.colorEqual(bar.color, data.color), String(bar.color))
        compare(findChild(item, "levelLabel").color === Qt.color("red"), data.silent && !data.stalled)
    }

    function test_levelLabel_data() {
        return [
            { tag: "finite level", connected: true, db: -12.5, text: "-12.50 dB", shown: true },
            { tag: "digital silence leaves it empty", connected: true, db: -Infinity, text: "", shown: true },
            { tag: "disconnected shows the busy strip", connected: false, db: -3, text: "-3.00 dB", shown: false },
        ]
    }

    function test_levelLabel(data) {
        const item = createTemporaryObject(levelComponent, testCase,
                                           { isConnected: data.connected, avgLevelDb: data.db })
        const label = findChild(item, "levelLabel")
        compare(label.text, data.text)
        compare(label.visible, data.shown)
        compare(findChild(item, "connectingBar").visible, !data.connected)
    }

    function test_urlMasking_data() {
        return [
            { tag: "credentials and their at-sign removed",
              url: "http://17:5f3a9c@127.0.0.1:8000/main", shown: "http://127.0.0.1:8000/main" },
            { tag: "user name alone", url: "http://operator@127.0.0.1/live", shown: "http://127.0.0.1/live" },
            { tag: "at-sign in the path stays", url: "http://127.0.0.1/a@b", shown: "http://127.0.0.1/a@b" },
            { tag: "unparsable", url: "http://[::1/x", shown: "" },
            { tag: "not a URL", url: "no url here", shown: "" },
            { tag: "empty", url: "", shown: "" },
        ]
    }

    function test_urlMasking(data) {
        const list = createList([{ streamUrl: data.url }])
        const field = findChild(list.itemAtIndex(0), "urlField")
        compare(field.text, data.shown)
        verify(field.visible)
        verify(!findChild(list.itemAtIndex(0), "recordDeviceComboBox").visible)
    }

    function test_reorderButtons_data() {
        return [
            { tag: "single row", count: 1, up: [false], down: [false] },
            { tag: "three rows", count: 3, up: [false, true, true], down: [true, true, false] },
        ]
    }

    function test_reorderButtons(data) {
        const fields = []
        for (let i = 0; i < data.count; ++i)
            fields.push({ streamUrl: "http://127.0.0.1/s" + i })
        const list = createList(fields)
        for (let i = 0; i < data.count; ++i) {
            const item = list.itemAtIndex(i)
            compare(findChild(item, "upButton").enabled, data.up[i], "row " + i)
            compare(findChild(item, "downButton").enabled, data.down[i], "row " + i)
        }
    }

    function test_stateLines() {
        const list = createList([{ isActive: true, activityDurationMs: 65000, isConnected: false,
                                   connectionDurationMs: 1000, isSilentSound: false, soundDurationMs: 0 }])
        const item = list.itemAtIndex(0)
        compare(findChild(item, "activityIndicator").text, "Playing 0h 1min 5sec")
        compare(findChild(item, "connectionIndicator").text, "Disconnected 0h 0min 1sec")
        compare(findChild(item, "soundIndicator").text, "Sound 0h 0min 0sec")
        rows.setProperty(0, "isActive", false)
        rows.setProperty(0, "isConnected", true)
        rows.setProperty(0, "isSilentSound", true)
        compare(findChild(item, "activityIndicator").text, "Not playing 0h 1min 5sec")
        compare(findChild(item, "connectionIndicator").text, "Conected 0h 0min 1sec")
        compare(findChild(item, "soundIndicator").text, "Silent 0h 0min 0sec")
    }

    // Levels and durations reach the rows on the shared beat, every row on
    // the same one; a change of state reaches its line at once.
    function test_levelOnTheBeatStateAtOnce() {
        const list = createList([{ isConnected: true, avgLevel: 0.25, avgLevelDb: -12.04 },
                                 { isConnected: true, avgLevel: 0.1, avgLevelDb: -20 }])
        const rowItems = [list.itemAtIndex(0), list.itemAtIndex(1)]
        const bars = rowItems.map(item => findChild(item, "levelBar"))
        const full = findChild(rowItems[0], "levelIndicator").width - 2
        compare(bars[0].width, Math.round(full * 0.25))
        rows.setProperty(0, "avgLevel", 0.5)
        rows.setProperty(0, "avgLevelDb", -6.02)
        rows.setProperty(0, "activityDurationMs", 3999)
        rows.setProperty(1, "avgLevel", 0.75)
        compare(bars[0].width, Math.round(full * 0.25))
        compare(findChild(rowItems[0], "activityIndicator").text, "Not playing 0h 0min 0sec")
        list.tick++
        compare(bars[0].width, Math.round(full * 0.5))
        compare(bars[1].width, Math.round(full * 0.75))
        compare(findChild(rowItems[0], "levelLabel").text, "-6.02 dB")
        compare(findChild(rowItems[0], "activityIndicator").text, "Not playing 0h 0min 3sec")

        rows.setProperty(0, "activityDurationMs", 0)
        rows.setProperty(0, "isActive", true)
        compare(findChild(rowItems[0], "activityIndicator").text, "Playing 0h 0min 0sec")
        verify(Qt.colorEqual(bars[0].color, "#0064fa"), String(bars[0].color))
        rows.setProperty(0, "isConnected", false)
        verify(findChild(rowItems[0], "connectingBar").visible)
    }

    function test_rowsTickOnlyWhileShown() {
        const view = createTemporaryObject(mainViewComponent, testCase)
        const ticker = findChild(view, "rowTicker")
        verify(ticker.running)
        view.visible = false
        verify(!ticker.running)
        view.visible = true
        verify(ticker.running)
    }

    function test_volumeIsWrittenBackRounded_data() {
        return [
            { tag: "whole percentage", stored: 0.75, written: 0.75 },
            { tag: "fraction of a percent", stored: 0.456, written: 0.46 },
            { tag: "above 200 %", stored: 2.5, written: 2.0 },
        ]
    }

    function test_volumeIsWrittenBackRounded(data) {
        const list = createList([{ streamUrl: "http://127.0.0.1/s", volumeLevel: data.stored }])
        fuzzyCompare(rows.get(0).volumeLevel, data.written, 1e-9)
        const spinBox = findChild(list.itemAtIndex(0), "volumeSpinBox")
        spinBox.increase()
        fuzzyCompare(rows.get(0).volumeLevel, Math.min(data.written + 0.01, 2.0), 1e-9)
    }

    function test_deleteOnlyForRecordingSources() {
        const devices = [{ name: "Mic", streamUrl: "record:0" }]
        const list = createList([{ streamUrl: "http://127.0.0.1/s" },
                                 { streamUrl: "record:0", isRecordDevice: true }], devices)
        verify(!findChild(list.itemAtIndex(0), "deleteButton").enabled)
        const item = list.itemAtIndex(1)
        const button = findChild(item, "deleteButton")
        verify(button.enabled)
        const spy = createTemporaryObject(spyComponent, testCase, { target: item, signalName: "deleteRequested" })
        button.clicked()
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], 1)
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    function test_recordDeviceSelection() {
        const list = createList([{ streamUrl: "record:2", isRecordDevice: true }],
                                [{ name: "Mic A", streamUrl: "record:0" },
                                 { name: "Mic B", streamUrl: "record:2" }])
        const item = list.itemAtIndex(0)
        const combo = findChild(item, "recordDeviceComboBox")
        verify(combo.visible)
        verify(!findChild(item, "urlField").visible)
        compare(combo.currentIndex, 1)
        compare(combo.currentText, "Mic B")

        // The device disappears: the selection stays where it was.
        list.devices = [{ name: "Mic A", streamUrl: "record:0" }, { name: "Mic C", streamUrl: "record:3" }]
        compare(combo.currentIndex, 1)

        // It comes back elsewhere in the list: the selection follows it.
        list.devices = [{ name: "Mic B", streamUrl: "record:2" }, { name: "Mic A", streamUrl: "record:0" },
                        { name: "Mic C", streamUrl: "record:3" }]
        compare(combo.currentIndex, 0)

        // The source switches device, as the player reports it.
        rows.setProperty(0, "streamUrl", "record:3")
        compare(combo.currentIndex, 2)
        compare(combo.currentText, "Mic C")
    }

    Component {
        id: mainViewComponent
        OLMainView {
            anchors.fill: parent
        }
    }

    // The service gave no logo: the program's own stays visible.
    function test_withoutStationLogoTheDefaultStays() {
        compare(OLHub.clientUser.stationLogoUrl, "")
        const view = createTemporaryObject(mainViewComponent, testCase)
        const stationLogo = findChild(view, "stationLogo")
        const defaultLogo = findChild(view, "defaultLogo")
        compare(stationLogo.opacity, 0)
        compare(defaultLogo.opacity, 1)
        verify(defaultLogo.status === Image.Ready)
        verify(!findChild(view, "newVersionLabel").visible)
    }

    function test_outputDeviceFollowsAndWritesTheHub() {
        verify(OLHub.outputDevices.length >= 2, "needs the default device and one more")
        OLHub.outputDeviceIndex = 1
        const header = createTemporaryObject(headerComponent, testCase)
        const combo = findChild(header, "outputDeviceComboBox")
        compare(combo.currentIndex, 1)
        compare(OLHub.outputDeviceIndex, 1)
        // As the operator picks: the combo box's own binding stays.
        combo.forceActiveFocus()
        keyClick(Qt.Key_Up)
        compare(combo.currentIndex, 0)
        compare(OLHub.outputDeviceIndex, 0)
        OLHub.outputDeviceIndex = 1
        compare(combo.currentIndex, 1)
    }
}
