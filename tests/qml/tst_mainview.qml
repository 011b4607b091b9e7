import QtQuick
import QtTest
import Ondaline

// The main view's components on rows of a plain list model: every state of
// a source without a player.
TestCase {
    id: testCase
    name: "MainView"
    visible: true
    when: windowShown
    width: 720
    height: 540

    Component { id: indicatorComponent; OLIndicator {} }
    Component { id: levelComponent; OLLevelIndicatorItem { width: 152; height: 30 } }
    Component { id: headerComponent; OLMainViewHeaderItem { width: 520 } }
    Component { id: mainViewComponent; OLMainView { anchors.fill: parent } }
    Component { id: spyComponent; SignalSpy {} }
    ListModel { id: rows }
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

    function createList(rowFields, devices) {
        rows.clear()
        for (const fields of rowFields)
            rows.append(Object.assign({
                streamUrl: "", isRecordDevice: false, isActive: false, activityDurationMs: 0,
                isConnected: false, connectionDurationMs: 0, isSilentSound: true, soundDurationMs: 0,
                isStalled: false, isSilentSoundByLevel: false, avgLevel: 0, avgLevelDb: -Infinity, volumeLevel: 1.0
            }, fields))
        const list = createTemporaryObject(listComponent, testCase, { devices: devices || [] })
        list.forceLayout()
        return list
    }
    function child(list, index, name) { return findChild(list.itemAtIndex(index), name) }

    function test_formatDuration_data() {
        return [
            { tag: "zero", ms: 0, text: "0h 0min 0sec" },
            { tag: "negative as its absolute value", ms: -65000, text: "0h 1min 5sec" },
            { tag: "just below a day", ms: 86399999, text: "23h 59min 59sec" },
            { tag: "day, hour, minute, second", ms: 90061000, text: "1d 1h 1min 1sec" },
            { tag: "hours wrap into days", ms: 3 * 86400000 + 25 * 3600000, text: "4d 1h 0min 0sec" },
        ]
    }
    function test_formatDuration(data) {
        compare(createTemporaryObject(indicatorComponent, testCase).formatDuration(data.ms), data.text)
    }

    function test_levelBar_data() {
        return [
            { tag: "half level, active", level: 0.5, active: true, silent: false, stalled: false, connected: true, db: -6,
              fraction: 0.5, color: "#0064fa", text: "-6.00 dB" },
            { tag: "above full scale stops at full", level: 1.7, active: true, silent: false, stalled: false, connected: true,
              db: 4.61, fraction: 1.0, color: "#0064fa", text: "4.61 dB" },
            { tag: "inactive", level: 0.25, active: false, silent: false, stalled: false, connected: true, db: -12.5,
              fraction: 0.25, color: "#808080", text: "-12.50 dB" },
            { tag: "silent", level: 0.001, active: true, silent: true, stalled: false, connected: true, db: -Infinity,
              fraction: 0.001, color: "#ff0000", text: "" },
            { tag: "stalled is not shown as silence", level: 0, active: false, silent: true, stalled: true, connected: true,
              db: -Infinity, fraction: 0, color: "#808080", text: "" },
            { tag: "disconnected shows the busy strip", level: 0, active: false, silent: false, stalled: false,
              connected: false, db: -3, fraction: 0, color: "#808080", text: "-3.00 dB" },
        ]
    }
    function test_levelBar(data) {
        const item = createTemporaryObject(levelComponent, testCase, {
            isConnected: data.connected, avgLevel: data.level, isActive: data.active,
            isSilentSoundByLevel: data.silent, isStalled: data.stalled, avgLevelDb: data.db
        })
        const bar = findChild(item, "levelBar"), label = findChild(item, "levelLabel")
        compare(bar.width, Math.round(150 * data.fraction))
        compare(bar.height, 28)
        verify(Qt.colorEqual(bar.color, data.color), String(bar.color))
        compare(label.color === Qt.color("red"), data.silent && !data.stalled)
        compare(label.text, data.text)
        compare(label.visible, data.connected)
        compare(findChild(item, "connectingBar").visible, !data.connected)
    }

    function test_urlMasking_data() {
        return [
            { tag: "credentials and their at-sign removed", url: "http://17:5f3a9c@127.0.0.1:8000/main", shown: "http://127.0.0.1:8000/main" },
            { tag: "user name alone", url: "http://operator@127.0.0.1/live", shown: "http://127.0.0.1/live" },
            { tag: "at-sign in the path stays", url: "http://127.0.0.1/a@b", shown: "http://127.0.0.1/a@b" },
            { tag: "unparsable", url: "http://[::1/x", shown: "" },
            { tag: "not a URL", url: "no url here", shown: "" },
        ]
    }
    function test_urlMasking(data) {
        const list = createList([{ streamUrl: data.url }])
        compare(child(list, 0, "urlField").text, data.shown)
        verify(child(list, 0, "urlField").visible && !child(list, 0, "recordDeviceComboBox").visible)
    }

    function test_reorderButtons() {
        const list = createList([{ streamUrl: "http://127.0.0.1/0" }, { streamUrl: "http://127.0.0.1/1" },
                                 { streamUrl: "http://127.0.0.1/2" }])
        compare([0, 1, 2].map(i => child(list, i, "upButton").enabled), [false, true, true])
        compare([0, 1, 2].map(i => child(list, i, "downButton").enabled), [true, true, false])
    }

    // Levels and durations reach the rows on the shared beat, every row on
    // the same one; a change of state reaches its line at once.
    function test_levelOnTheBeatStateAtOnce() {
        const list = createList([{ isActive: true, activityDurationMs: 65000, connectionDurationMs: 1000,
                                   isSilentSound: false, avgLevel: 0.25, avgLevelDb: -12.04 },
                                 { isConnected: true, avgLevel: 0.1, avgLevelDb: -20 }])
        const bars = [0, 1].map(i => child(list, i, "levelBar"))
        const line = name => child(list, 0, name).text
        const full = child(list, 0, "levelIndicator").width - 2
        compare([line("activityIndicator"), line("connectionIndicator"), line("soundIndicator")],
                ["Playing 0h 1min 5sec", "Disconnected 0h 0min 1sec", "Sound 0h 0min 0sec"])
        rows.set(0, { isActive: false, isConnected: true, isSilentSound: true })
        compare([line("activityIndicator"), line("connectionIndicator"), line("soundIndicator")],
                ["Not playing 0h 1min 5sec", "Conected 0h 0min 1sec", "Silent 0h 0min 0sec"])
        compare(bars[0].width, Math.round(full * 0.25))
        rows.set(0, { avgLevel: 0.5, avgLevelDb: -6.02, activityDurationMs: 3999 })
        rows.setProperty(1, "avgLevel", 0.75)
        compare(bars[0].width, Math.round(full * 0.25))
        compare(line("activityIndicator"), "Not playing 0h 1min 5sec")
        list.tick++
        compare([bars[0].width, bars[1].width], [Math.round(full * 0.5), Math.round(full * 0.75)])
        compare(line("levelLabel"), "-6.02 dB")
        compare(line("activityIndicator"), "Not playing 0h 0min 3sec")
        rows.set(0, { activityDurationMs: 0, isActive: true })
        compare(line("activityIndicator"), "Playing 0h 0min 0sec")
        verify(Qt.colorEqual(bars[0].color, "#0064fa"), String(bars[0].color))
        rows.setProperty(0, "isConnected", false)
        verify(child(list, 0, "connectingBar").visible)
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
        child(list, 0, "volumeSpinBox").increase()
        fuzzyCompare(rows.get(0).volumeLevel, Math.min(data.written + 0.01, 2.0), 1e-9)
    }

    function test_deleteOnlyForRecordingSources() {
        const list = createList([{ streamUrl: "http://127.0.0.1/s" }, { streamUrl: "record:0", isRecordDevice: true }],
                                [{ name: "Mic", streamUrl: "record:0" }])
        verify(!child(list, 0, "deleteButton").enabled)
        const spy = createTemporaryObject(spyComponent, testCase, { target: list.itemAtIndex(1), signalName: "deleteRequested" })
        child(list, 1, "deleteButton").clicked()
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], 1)
    }

    // A device that disappears keeps the selection; one that comes back
    // elsewhere, or a switch the player reports, moves it.
    function test_recordDeviceSelection() {
        const a = { name: "Mic A", streamUrl: "record:0" }, b = { name: "Mic B", streamUrl: "record:2" },
              c = { name: "Mic C", streamUrl: "record:3" }
        const list = createList([{ streamUrl: "record:2", isRecordDevice: true }], [a, b])
        const combo = child(list, 0, "recordDeviceComboBox")
        verify(combo.visible && !child(list, 0, "urlField").visible)
        compare([combo.currentIndex, combo.currentText], [1, "Mic B"])
        list.devices = [a, c]
        compare(combo.currentIndex, 1)
        list.devices = [b, a, c]
        compare(combo.currentIndex, 0)
        rows.setProperty(0, "streamUrl", "record:3")
        compare([combo.currentIndex, combo.currentText], [2, "Mic C"])
    }

    // Without a station logo the program's own shows; rows tick only while shown.
    function test_mainView() {
        compare(OLHub.clientUser.stationLogoUrl, "")
        const view = createTemporaryObject(mainViewComponent, testCase)
        compare(findChild(view, "stationLogo").opacity, 0)
        compare(findChild(view, "defaultLogo").opacity, 1)
        verify(findChild(view, "defaultLogo").status === Image.Ready)
        verify(!findChild(view, "newVersionLabel").visible)
        const ticker = findChild(view, "rowTicker")
        verify(ticker.running)
        view.visible = false
        verify(!ticker.running)
    }

    // As the operator picks: the combo box's own binding stays.
    function test_outputDeviceFollowsAndWritesTheHub() {
        verify(OLHub.outputDevices.length >= 2, "needs the default device and one more")
        OLHub.outputDeviceIndex = 1
        const combo = findChild(createTemporaryObject(headerComponent, testCase), "outputDeviceComboBox")
        compare(combo.currentIndex, 1)
        combo.forceActiveFocus()
        keyClick(Qt.Key_Up)
        compare([combo.currentIndex, OLHub.outputDeviceIndex], [0, 0])
        OLHub.outputDeviceIndex = 1
        compare(combo.currentIndex, 1)
    }
}
