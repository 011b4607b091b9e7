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
    Component { id: mainViewComponent; OLMainView { anchors.fill: parent } }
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

    function test_formatDuration() {
        const indicator = createTemporaryObject(indicatorComponent, testCase)
        for (const [ms, text] of [[0, "0h 0min 0sec"], [-65000, "0h 1min 5sec"], [86399999, "23h 59min 59sec"],
                                  [90061000, "1d 1h 1min 1sec"], [3 * 86400000 + 25 * 3600000, "4d 1h 0min 0sec"]])
            compare(indicator.formatDuration(ms), text, ms)
    }

    // Stalled is not shown as silence; disconnected shows the busy strip.
    function test_levelBar_data() {
        const row = (tag, level, active, silent, stalled, connected, db, fraction, color, text) =>
                    ({ tag, level, active, silent, stalled, connected, db, fraction, color, text })
        return [
            row("half level, active", 0.5, true, false, false, true, -6, 0.5, "#0064fa", "-6.00 dB"),
            row("above full scale stops at full", 1.7, true, false, false, true, 4.61, 1.0, "#0064fa", "4.61 dB"),
            row("inactive", 0.25, false, false, false, true, -12.5, 0.25, "#808080", "-12.50 dB"),
            row("silent", 0.001, true, true, false, true, -Infinity, 0.001, "#ff0000", ""),
            row("stalled", 0, false, true, true, true, -Infinity, 0, "#808080", ""),
            row("disconnected", 0, false, false, false, false, -3, 0, "#808080", "-3.00 dB"),
        ]
    }
    function test_levelBar(data) {
        const item = createTemporaryObject(levelComponent, testCase, {
            isConnected: data.connected, avgLevel: data.level, isActive: data.active,
            isSilentSoundByLevel: data.silent, isStalled: data.stalled, avgLevelDb: data.db
        })
        const bar = findChild(item, "levelBar"), label = findChild(item, "levelLabel")
        compare([bar.width, bar.height], [Math.round(150 * data.fraction), 28])
        verify(Qt.colorEqual(bar.color, data.color), String(bar.color))
        compare(label.color === Qt.color("red"), data.silent && !data.stalled)
        compare([label.text, label.visible, findChild(item, "connectingBar").visible], [data.text, data.connected, !data.connected])
    }

    // Credentials and their at-sign are hidden, an at-sign in the path is not,
    // what does not parse shows nothing; only the first row cannot move up,
    // only the last down; volumes go back as whole percentages up to 200 %.
    function test_urlMaskingReorderAndVolume() {
        const urls = [["http://17:5f3a9c@127.0.0.1:8000/main", "http://127.0.0.1:8000/main"],
                      ["http://operator@127.0.0.1/live", "http://127.0.0.1/live"],
                      ["http://127.0.0.1/a@b", "http://127.0.0.1/a@b"], ["http://[::1/x", ""], ["no url here", ""]]
        const stored = [0.75, 0.456, 2.5, 1, 1]
        const list = createList(urls.map(([url], i) => ({ streamUrl: url, volumeLevel: stored[i] })))
        const all = name => urls.map((_, i) => child(list, i, name))
        compare(all("urlField").map(f => f.text), urls.map(([, shown]) => shown))
        verify(all("urlField").every(f => f.visible) && !all("recordDeviceComboBox").some(c => c.visible))
        compare(all("upButton").map(b => b.enabled), [false, true, true, true, true])
        compare(all("downButton").map(b => b.enabled), [true, true, true, true, false])
        const volumes = () => urls.map((_, i) => rows.get(i).volumeLevel)
        compare(volumes(), [0.75, 0.46, 2, 1, 1])
        all("volumeSpinBox").forEach(spinBox => spinBox.increase())
        compare(volumes(), [0.76, 0.47, 2, 1.01, 1.01])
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
        rows.set(0, { avgLevel: 0.5, avgLevelDb: -6.02, activityDurationMs: 3999 })
        rows.setProperty(1, "avgLevel", 0.75)
        compare([bars[0].width, line("activityIndicator")],
                [Math.round(full * 0.25), "Not playing 0h 1min 5sec"])
        list.tick++
        compare([bars[0].width, bars[1].width], [Math.round(full * 0.5), Math.round(full * 0.75)])
        compare([line("levelLabel"), line("activityIndicator")], ["-6.02 dB", "Not playing 0h 0min 3sec"])
        rows.set(0, { activityDurationMs: 0, isActive: true })
        compare(line("activityIndicator"), "Playing 0h 0min 0sec")
        verify(Qt.colorEqual(bars[0].color, "#0064fa"), String(bars[0].color))
        rows.setProperty(0, "isConnected", false)
        verify(child(list, 0, "connectingBar").visible)
    }

    // A device that disappears keeps the selection; one that comes back
    // elsewhere, or a switch the player reports, moves it.
    function test_recordDevices() {
        const a = { name: "Mic A", streamUrl: "record:0" }, b = { name: "Mic B", streamUrl: "record:2" },
              c = { name: "Mic C", streamUrl: "record:3" }
        const list = createList([{ streamUrl: "http://127.0.0.1/s" }, { streamUrl: "record:2", isRecordDevice: true }], [a, b])
        const combo = child(list, 1, "recordDeviceComboBox")
        verify(combo.visible && !child(list, 1, "urlField").visible)
        compare([combo.currentIndex, combo.currentText], [1, "Mic B"])
        list.devices = [a, c]
        compare(combo.currentIndex, 1)
        list.devices = [b, a, c]
        compare(combo.currentIndex, 0)
        rows.setProperty(1, "streamUrl", "record:3")
        compare([combo.currentIndex, combo.currentText], [2, "Mic C"])
    }

    // Without a station logo the program's own shows; rows tick only while shown.
    function test_mainView() {
        verify(OLHub.outputDevices.length >= 2, "needs the default device and one more")
        OLHub.outputDeviceIndex = 1
        const view = createTemporaryObject(mainViewComponent, testCase)
        compare([findChild(view, "stationLogo").opacity, findChild(view, "defaultLogo").opacity], [0, 1])
        verify(findChild(view, "defaultLogo").status === Image.Ready && !findChild(view, "newVersionLabel").visible)
        // The output device as the operator picks: the combo box's own binding stays.
        const combo = findChild(view, "outputDeviceComboBox")
        compare(combo.currentIndex, 1)
        combo.forceActiveFocus()
        keyClick(Qt.Key_Up)
        compare([combo.currentIndex, OLHub.outputDeviceIndex], [0, 0])
        OLHub.outputDeviceIndex = 1
        compare(combo.currentIndex, 1)
        const ticker = findChild(view, "rowTicker")
        verify(ticker.running)
        view.visible = false
        verify(!ticker.running)
    }
}
