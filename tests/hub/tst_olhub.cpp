// The hub's pure decisions as tables, then its settings, devices and list, with
// players and the service's replies stood in for through the update slots.
#include <QJsonDocument>
#include <QTest>

#include "cvbass.h"
#include "cvdevices.h"
#include "logging.h"
#include "olclientuser.h"
#include "olhub.h"
#include "olsource.h"
#include "settingsschema.h"
#include "testsupport.h"

using TestSupport::sourcesIni;

namespace {
// Nothing listens on port 9 here: players that try stay unconnected.
const QString A = QStringLiteral("http://127.0.0.1:9/a.mp3");
const QString B = QStringLiteral("http://127.0.0.1:9/b.mp3");
const QString C = QStringLiteral("http://127.0.0.1:9/c.mp3");
const QString X = QStringLiteral("http://127.0.0.1:9/x.mp3");
const QString R = QStringLiteral("record:96");
const QString Sid = QStringLiteral("S1D-0ne");
const QString Played = QStringLiteral("start playing");
const QString Ini = QStringLiteral("ondaline.ini");

// As the hub puts credentials in: decoded, so that any sid is carried whole.
QString withUser(const QString &url, const QString &userName, const QString &password)
{
    QUrl u(url);
    u.setUserName(userName, QUrl::DecodedMode);
    u.setPassword(password, QUrl::DecodedMode);
    return u.toString();
}

// In the real reply's order: session and identity, isLoggedIn, streams.
void fakeStateReply(OLClientUser *client, const QString &sid, int userId, bool isLoggedIn,
                    const QStringList &streamUrls = {})
{
    QJsonArray streams;
    for (const QString &url : streamUrls)
        streams.append(QJsonObject{{QStringLiteral("streamUrl"), url}});
    QVERIFY(QMetaObject::invokeMethod(client, "updateSid", Q_ARG(QString, sid)));
    QVERIFY(QMetaObject::invokeMethod(client, "updateUserId", Q_ARG(int, userId)));
    QVERIFY(QMetaObject::invokeMethod(client, "updateIsLoggedIn", Q_ARG(bool, isLoggedIn)));
    QVERIFY(QMetaObject::invokeMethod(client, "updateStreams", Q_ARG(QJsonArray, streams)));
}

// The sources array on disk after the hub's pending writes, as url=volume.
QStringList storedSources(OLHub &hub)
{
    hub.settings()->sync();
    QStringList list;
    for (const auto &source : TestSupport::storedSources(Ini))
        list.append(source.streamUrl + QLatin1Char('=') + QString::number(source.volumeLevel));
    return list;
}

QStringList streamUrls(const OLHub &hub)
{
    QStringList urls;
    for (const OLSource *source : hub.sources()->items())
        urls.append(source->streamUrl().toString());
    return urls;
}

// The active position; -1 for none, -2 for more than one.
int activeIndex(const OLHub &hub)
{
    int active = -1;
    for (int i = 0; i < hub.sources()->count(); ++i) {
        if (hub.sources()->get(i)->isActive())
            active = active < 0 ? i : -2;
    }
    return active;
}
} // namespace

class TestOLHub : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::WorkDir> m_dir;
    std::unique_ptr<TestSupport::LogSpy> m_log;

    static QByteArray readIni() { return TestSupport::readFile(Ini); }
    static bool writeIni(const QByteArray &content) { return TestSupport::writeFile(Ini, content); }
    // Waits the whole time, so that a start logged just before counts too.
    int playedWithin(int timeoutMs)
    {
        m_log->loggedWithin(Played, timeoutMs);
        return m_log->count(Played);
    }
    // Sources play only while logged in; waits for every start, then clears the log.
    void logIn(OLHub &hub)
    {
        fakeStateReply(hub.clientUser(), QStringLiteral("s-login"), 7, true);
        QTRY_COMPARE(m_log->count(Played), hub.sources()->count());
        m_log->clear();
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<TestSupport::WorkDir>();
        m_log = std::make_unique<TestSupport::LogSpy>();
        CVDevices::setFakeDevices({}, {{"Mic", "mic"}});
    }
    void cleanup()
    {
        CVDevices::clearFakeDevices();
        m_log.reset();
        logFilePrefix.clear();
        m_dir.reset();
    }

    void plan_data()
    {
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QStringList>("served");
        QTest::addColumn<int>("maxSources");
        QTest::addColumn<QStringList>("expected");
        // "7" with the session id: what the plan puts in.
        const auto in = [](const QString &url) { return withUser(url, "7", Sid); };
        const auto row = [](const char *name, const QStringList &sources, const QStringList &served,
                            const QStringList &expected, int maxSources = 32) {
            QTest::newRow(name) << sources << served << maxSources << expected;
        };
        row("empty list takes the service's, in its order", {}, {B, A}, {"add " + in(B), "add " + in(A)});
        row("a stream listed twice is added once", {}, {A, withUser(A, "u", "p")}, {"skip " + in(A), "add " + in(A)});
        row("a device from the service is refused", {}, {"record:0", A}, {"refuse record:0", "add " + in(A)});
        row("same credentials: nothing to do", {in(A)}, {A}, {});
        row("new credentials replay in place", {withUser(A, "7", "old"), R}, {A}, {"replay 0 " + in(A)});
        row("dropped stream goes, devices stay, new ones at the end", {withUser(A, "7", "old"), R, X}, {B, A},
            {"replay 0 " + in(A), "remove 2", "add " + in(B)});
        row("of one stream twice the last stays", {withUser(A, "3", "old"), in(A)}, {A}, {"duplicate 0"});
        row("of one device twice the last stays", {R, R}, {A}, {"duplicate 0", "add " + in(A)});
        row("at most maxSources", {R, in(A)}, {A, B, X, C}, {"add " + in(B), "left out 2"}, 3);
    }
    void plan()
    {
        QFETCH(QStringList, sources);
        QFETCH(QStringList, served);
        QFETCH(int, maxSources);
        QList<ReconciliationPlan::Source> current;
        for (const QString &url : sources)
            current.append({QUrl(url), url.startsWith(u"record:")});
        const auto plan = ReconciliationPlan::make(current, served, 7, Sid, maxSources);
        QStringList lines;
        for (const auto &d : plan.dropped)
            lines.append((d.reason == ReconciliationPlan::Dropped::NotAStream ? "refuse " : "skip ") + d.text);
        for (const auto &step : plan.steps) {
            lines.append(QString::fromLatin1(std::array{"duplicate", "remove", "replay", "add"}[step.kind])
                         + (step.index >= 0 ? u' ' + QString::number(step.index) : QString())
                         + (step.url.isEmpty() ? QString() : u' ' + step.url.toString()));
            if (!step.url.isEmpty())
                QCOMPARE(step.url.password(), Sid); // carried whole, decoded
        }
        if (plan.leftOut > 0)
            lines.append("left out " + QString::number(plan.leftOut));
        QTEST(lines, "expected");
    }

    // One letter a source: '-' not connected, 'c' connected and silent, 'S'
    // connected and sounding; while starting: 'k' not connected or no level
    // yet, 'w' connected and no sound heard yet, 'W' connected and sounded.
    void heard_data()
    {
        QTest::addColumn<QString>("sources");
        QTest::addColumn<int>("heard");
        const auto row = [](const char *name, const char *sources, int heard) {
            QTest::newRow(name) << QString::fromLatin1(sources) << heard;
        };
        row("empty list", "", -1);
        row("none connected: the first", "--", 0);
        row("connected though silent", "-c-", 1);
        row("first connected and sounding", "-cS", 2);
        row("all silent: the first connected", "-cc", 1);
        row("a verdict of sound comes first", "SW", 0);
        row("starting together: the first that sounds", "WW", 0);
        row("starting, the first still quiet", "wW", 1);
        row("a lower one sounding first waits for the higher", "kW", 0);
        row("a higher one still connecting holds the quiet ones", "kw", 0);
        row("a settled source stays on air while a higher reconnects", "kS", 1);
        row("a warming source sounds before its verdict", "cW", 1);
        row("held no longer: the lower one plays", "-W", 1);
    }
    void heard()
    {
        QFETCH(QString, sources);
        using ActivityRule::Start;
        QList<ActivityRule::SourceState> states;
        for (const char k : sources.toLatin1()) {
            const Start start = k == 'k' ? Start::Pending : k == 'w' ? Start::Quiet : k == 'W' ? Start::Sounding : Start::Settled;
            states.append({k != '-' && k != 'k', k != 'S', start});
        }
        QTEST(ActivityRule::choose(states), "heard");
    }

    // "system" takes the catalogue of the interface language; "de" has none,
    // so its texts stay English; anything else is Russian.
    void languageCode()
    {
        const QList<QStringList> rows{{"en", "de-DE", "en"}, {"ru", "en-GB", "ru"}, {"fr", "en-GB", "ru"},
                                      {"system", "de-DE", "de"}, {"system", "", "ru"}};
        for (const QStringList &row : rows)
            QVERIFY2(SettingsSchema::languageCode(row.at(0), row.at(1)) == row.at(2), qPrintable(row.join(u' ')));
    }

    // Defaults without a file; a change is logged and stored, and the next
    // start reads it without writing anything back. Old day logs go at
    // construction, at every change and once the file is edited by hand,
    // but never today's.
    void settingsAreStoredAndReadBack()
    {
        logFilePrefix = QStringLiteral("ondaline");
        const QDate today = QDate::currentDate();
        const QString tenDaysOld = logFileName(today.addDays(-10));
        const QString fiveDaysOld = logFileName(today.addDays(-5));
        const QString yearOld = logFileName(today.addDays(-365));
        for (const QString &name : {logFileName(), tenDaysOld, fiveDaysOld, yearOld})
            QVERIFY(TestSupport::writeFile(name, "x"));
        const std::array keys{"logsStoreDays", "language", "showKeepRunningDialog", "outputDeviceIndex",
                              "silenceDetectionLevelDb", "silenceDetectionStartMs", "silenceDetectionEndMs"};
        const QVariantList changed{7, "ru", false, 1, -40.5, 1500, 2500};
        const auto values = [&keys](const OLHub &hub) {
            QVariantList read;
            for (const char *key : keys)
                read.append(hub.property(key));
            return read;
        };
        {
            OLHub hub;
            QCOMPARE(values(hub), (QVariantList{30, "system", true, 0, -50.0, 5000, 5000}));
            QCOMPARE(CVBass::outputDevice, -1);
            QVERIFY2(!QFile::exists(yearOld) && QFile::exists(tenDaysOld), "retention runs at construction");
            hub.settings()->sync();
            QCOMPARE(readIni(), QByteArray());
            m_log->clear();
            for (int i = 0; i < int(keys.size()); ++i)
                QVERIFY(hub.setProperty(keys[i], changed.at(i)));
            QVERIFY(!QFile::exists(tenDaysOld) && QFile::exists(fiveDaysOld));
            QCOMPARE(m_log->lines().filter("change"),
                     (QStringList{"Language changed to \"ru\"", "Output device changed to \"No sound\" index 1",
                                  "Silence detection level changed to -40.5 db",
                                  "Silence detection interval change to 1500 ms", "Sound detection interval change to 2500 ms"}));
        }
        const QByteArray written = readIni();
        CVBass::outputDevice = -1;
        m_log->clear();
        OLHub next;
        QCOMPARE(values(next), changed);
        QCOMPARE(CVBass::outputDevice, 0);
        next.settings()->sync();
        QCOMPARE(readIni(), written);
        QCOMPARE(m_log->lines().filter("change"), QStringList());
        next.settings()->setValue(QStringLiteral("logsStoreDays"), 3);
        next.cleanOldLogFiles();
        QCOMPARE(next.logsStoreDays(), 3);
        QVERIFY(!QFile::exists(fiveDaysOld));
        QVERIFY(next.setLogsStoreDays(0));
        QVERIFY(QFile::exists(logFileName()));
    }

    void hostileStoredValueIsReplacedWithOneWarning_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QStringList>("warning");
        const auto row = [](const char *name, const char *line, QVariant expected, QString warning = {}) {
            const QStringList parts = QString::fromLatin1(line).split(u'=');
            const QString usual = QStringLiteral("Setting %1 \"%2\" from config is not valid, using %3");
            warning = warning.isEmpty() ? usual.arg(parts.at(0), parts.at(1), expected.toString()) : warning;
            QTest::newRow(name) << QByteArray(line) << expected << QStringList{warning};
        };
        row("days not a number", "logsStoreDays=many", 30);
        row("zero days would delete today's log", "logsStoreDays=0", 1);
        row("level not a number", "silenceDetectionLevelDb=nan", -50.0);
        row("level above full scale", "silenceDetectionLevelDb=12", 0.0);
        row("end beyond int", "silenceDetectionEndMs=99999999999", 5000);
        row("end too long", "silenceDetectionEndMs=9999999", 1800000);
        row("keep-running notice unreadable", "showKeepRunningDialog=maybe", true);
        // An unplugged device: the default device plays, not "No sound".
        row("device that is gone", "outputDeviceIndex=99", 0, "New output device index 99 is not valid");
    }
    void hostileStoredValueIsReplacedWithOneWarning()
    {
        QFETCH(QByteArray, line);
        QVERIFY(writeIni("[General]\n" + line + "\n"));
        OLHub hub;
        QTEST(hub.property(line.left(line.indexOf('=')).constData()), "expected");
        QTEST(m_log->lines().filter(QStringLiteral("not valid")), "warning");
    }

    // Unusable recorders are left out but keep their number. Logged out a
    // new output device plays nothing; logged in it restarts every source once.
    void devices()
    {
        CVDevices::setFakeDevices({{"Speakers", "s"}, {"HDMI", "h"}}, {{"Mic A", "a"}, {"Mic B", "b", 0},
                                  {"Loop", "l", BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK}, {"Mic D", "d"}});
        QVERIFY(writeIni(sourcesIni({{"record:95", 1.0}})));
        OLHub hub;
        QCOMPARE(hub.outputDevices(), (QStringList{"Default device", "No sound", "Speakers", "HDMI"}));
        QCOMPARE(QJsonDocument(hub.recordDevices()).toJson(QJsonDocument::Compact),
                 R"([{"name":"Mic A","streamUrl":"record:0"},{"name":"Mic D","streamUrl":"record:3"}])");
        QVERIFY(hub.setOutputDeviceIndex(3));
        QCOMPARE(CVBass::outputDevice, 2);
        QCOMPARE(playedWithin(500), 0);
        logIn(hub);
        CVDevices::setFakeDevices({{"Speakers", "s"}, {"HDMI", "h"}, {"USB", "u"}}, {});
        hub.updateOutputDevicesFromBass(); // the chosen device stays: no restart
        QVERIFY(hub.setOutputDeviceIndex(2));
        QCOMPARE(CVBass::outputDevice, 1);
        QCOMPARE(playedWithin(300), 1);
        // Logged out, the sources stay listed.
        QVERIFY(QMetaObject::invokeMethod(hub.clientUser(), "updateIsLoggedIn", Q_ARG(bool, false)));
        QCOMPARE(hub.sources()->count(), 1);
    }

    void storedList_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<QStringList>("warnings");
        const QString comma = QStringLiteral("http://127.0.0.1:9/c.mp3?a=1,2");
        QTest::newRow("order kept, unusable entries skipped")
            << sourcesIni({{A, 0.5}, {QString(), 0.8}, {"http://7:s3cret@bad host/x", 1.0}, {B, -1}, {comma, 2.0}})
            << QStringList{A + "=0.5", B + "=1", comma + "=2"}
            << QStringList{"Stream url \"\" from config is not valid", "Stream url \"http://bad host/x\" from config is not valid"};
        // A volume of -1 or 1e308 is no wish for silence or for noise.
        QTest::newRow("hand-edited, with a stale entry past the size")
            << "[sources]\n1\\streamUrl=" + A.toUtf8() + "\n1\\volumeLevel=loud\n1\\colour=red\n2\\streamUrl=" + B.toUtf8()
                   + "\n2\\volumeLevel=-1\n3\\streamUrl=" + C.toUtf8() + "\n3\\volumeLevel=1e308\n7\\streamUrl=http://127.0.0.1:9/stale.mp3\nsize=5\n"
            << QStringList{A + "=1", B + "=1", C + "=1"}
            << QStringList{"Sources size \"5\" from config is not valid, reading the 3 entries present",
                           "Setting volumeLevel \"loud\" from config is not valid, using 1",
                           "Setting volumeLevel \"-1\" from config is not valid, using 1",
                           "Setting volumeLevel \"1e308\" from config is not valid, using 1"};
        QTest::newRow("a size of two billion")
            << "[sources]\n1\\streamUrl=" + A.toUtf8() + "\n2\\streamUrl=" + B.toUtf8() + "\nsize=2147483647\n"
            << QStringList{A + "=1", B + "=1"}
            << QStringList{"Sources size \"2147483647\" from config is not valid, reading the 2 entries present"};
        QList<QPair<QString, double>> many;
        QStringList first32;
        for (int i = 0; i < 2000; ++i) {
            many.append({QStringLiteral("http://127.0.0.1:9/s%1.mp3").arg(i), 1.0});
            if (i < 32)
                first32.append(many.last().first + "=1");
        }
        QTest::newRow("two thousand sources") << sourcesIni(many) << first32
            << QStringList{"1968 sources from config left out: at most 32 sources are played"};
    }
    // What is usable loads, nothing is written back, the next save keeps exactly that.
    void storedList()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, loaded);
        QVERIFY(writeIni(ini));
        {
            OLHub hub;
            QTEST(m_log->lines().filter("from config"), "warnings");
            hub.settings()->sync();
            QCOMPARE(readIni(), ini);
            hub.saveSourcesStreamsToSettings();
            QCOMPARE(storedSources(hub), loaded);
            QVERIFY2(!readIni().contains("stale") && !readIni().contains("colour"), readIni().constData());
        }
        m_log->clear();
        OLHub next;
        QCOMPARE(next.sources()->count(), loaded.size());
        QCOMPARE(m_log->count("from config"), 0);
    }

    // Whatever form a stored URL takes, its credentials stay out of the load's
    // lines and the display names.
    void credentialsNeverReachTheLog()
    {
        QList<QPair<QString, double>> stored;
        for (const char *password : {"topsecret", "top#secret", "top/secret", "top?secret", "top@secret"})
            stored.append({QStringLiteral("http://agentsmith:%1@127.0.0.1:9/x.mp3").arg(password), 1.0});
        stored.append({QStringLiteral("agentsmith:topsecret@127.0.0.1:9/x.mp3"), 1.0}); // no scheme
        QVERIFY(writeIni(sourcesIni(stored)));
        OLHub().deleteAllSources();
        QVERIFY(m_log->count("Delete source") > 0);
        QCOMPARE(m_log->lines().filter(QRegularExpression("agentsmith|top|secret")), QStringList());
    }

    // Invalid positions only warn and change nothing.
    void listOperations()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}, {C, 1.0}})));
        OLHub hub;
        m_log->clear();
        hub.deleteSource(-1);
        hub.deleteSource(3);
        hub.moveSource(5, 0);
        hub.moveSource(0, 3);
        hub.play(-1, A);
        hub.restart(3);
        QCOMPARE(m_log->lines().filter("source"), (QStringList{"Delete source index -1 is not valid", "Delete source index 3 is not valid",
                                                               "Move source index from 5 is not valid", "Move source index to 3 is not valid",
                                                               "Play source index from -1 is not valid", "Restart source index from 3 is not valid"}));
        QCOMPARE(streamUrls(hub), (QStringList{A, B, C}));

        QVERIFY(hub.sources()->get(0)->setVolumeLevel(0.5));
        QTRY_COMPARE(storedSources(hub).at(0), A + "=0.5");
        hub.addNewRecordSource();
        // With its device at once, not only once its player confirms it.
        QCOMPARE(storedSources(hub), (QStringList{A + "=0.5", B + "=1", C + "=1", "record:0=1"}));
    }

    // A burst of failures restarts every source once, the whole delay after
    // the last failure.
    void deviceFailuresCoalesceIntoOneRestart()
    {
        // On "No sound": no real device is needed.
        QVERIFY(writeIni(sourcesIni({{"record:91", 1.0}, {"record:92", 1.0}}, "outputDeviceIndex=1\n")));
        OLHub hub;
        logIn(hub);
        constexpr int delayMs = 400;
        hub.setSourceRestartIntervalMs(delayMs);
        OLSource *first = hub.sources()->get(0);
        OLSource *second = hub.sources()->get(1);
        QElapsedTimer sinceLast;
        emit first->deviceFailure();
        QTimer::singleShot(150, second, [second] { emit second->deviceFailure(); });
        QTimer::singleShot(300, first, [first, &sinceLast] {
            emit first->deviceFailure();
            sinceLast.start();
        });
        QTRY_VERIFY(m_log->count(Played) >= 1);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(sinceLast.isValid() && sinceLast.elapsed() >= delayMs * 95 / 100, qPrintable(QString::number(sinceLast.elapsed())));
        QCOMPARE(playedWithin(2 * delayMs), 2);
    }

    // The newly heard source hears of it before the old one lets go.
    void theHeardSourceFollowsThePlayers()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}, {C, 1.0}})));
        OLHub hub;
        // Only the script decides silence here.
        hub.setSilenceDetectionStartMs(1000000000);
        hub.setSilenceDetectionEndMs(1000000000);
        QCOMPARE(activeIndex(hub), 0); // none connected: the first
        QStringList notices;
        for (OLSource *source : hub.sources()->items()) {
            connect(source, &OLSource::isActiveChanged, this, [&notices, source](bool isActive) {
                notices.append(source->streamUrl().fileName() + (isActive ? " on" : " off"));
            });
        }
        for (const int heard : {2, 1}) {
            notices.clear();
            OLSource *source = hub.sources()->get(heard);
            QVERIFY(QMetaObject::invokeMethod(source, "updateIsConnected", Q_ARG(bool, true)));
            QVERIFY(QMetaObject::invokeMethod(source, "updateIsSilentSound", Q_ARG(bool, false)));
            QTRY_COMPARE(activeIndex(hub), heard);
        }
        QCOMPARE(notices, (QStringList{"b.mp3 on", "c.mp3 off"}));
        // A sounding source moved above the heard one takes over at once.
        hub.moveSource(2, 0);
        QCOMPARE(activeIndex(hub), 0);
    }

    // Nothing follows without a login, a user, a sid or streams. A second run
    // before the players confirm finds the same sources; a new sid replays
    // them, each URL following once its player has switched.
    void theListFollowsTheServiceStreams()
    {
        OLHub hub;
        fakeStateReply(hub.clientUser(), Sid, 7, false, {A});
        fakeStateReply(hub.clientUser(), Sid, 0, true, {A});
        fakeStateReply(hub.clientUser(), QString(), 7, true, {A});
        QCOMPARE(hub.sources()->count(), 0);
        QStringList streams{QStringLiteral("record:0"), A, B, withUser(A, "u", "p")};
        for (int i = 0; i < 500; ++i)
            streams.append(QStringLiteral("http://127.0.0.1:9/s%1.mp3").arg(i));
        fakeStateReply(hub.clientUser(), Sid, 7, true, streams);
        const QString a7 = withUser(A, "7", Sid);
        const QString b7 = withUser(B, "7", Sid);
        QCOMPARE(streamUrls(hub).size(), 32);
        QCOMPARE(storedSources(hub).mid(0, 2), (QStringList{a7 + "=1", b7 + "=1"}));
        QCOMPARE(m_log->count("Stream url \"record:0\" from the server is not valid"), 1);
        QCOMPARE(m_log->count("Duplicate streamUrl from client user \"" + A + "\" was skipped"), 1);
        QCOMPARE(m_log->count("470 streams from the server left out: at most 32"), 1);
        QCOMPARE(activeIndex(hub), 0);
        const QList<OLSource *> &items = hub.sources()->items();
        const auto guarded = [&items] { return QList<QPointer<OLSource>>(items.cbegin(), items.cend()); };
        const QList<QPointer<OLSource>> created = guarded();
        hub.updateSourcesFromClient();
        QCOMPARE(guarded(), created);

        fakeStateReply(hub.clientUser(), Sid, 7, true, {A, B});
        QCOMPARE(streamUrls(hub), (QStringList{a7, b7}));
        QTRY_COMPARE(std::count(created.cbegin(), created.cend(), nullptr), 30);

        const QString newSid = QStringLiteral("n3w/s:d@%41");
        QVERIFY(QMetaObject::invokeMethod(hub.clientUser(), "updateSid", Q_ARG(QString, newSid)));
        QCOMPARE(guarded(), created.mid(0, 2));
        const QStringList expected{withUser(A, "7", newSid), withUser(B, "7", newSid)};
        QTRY_COMPARE(streamUrls(hub), expected);
        QTRY_COMPARE(storedSources(hub), (QStringList{expected.at(0) + "=1", expected.at(1) + "=1"}));
        QCOMPARE(m_log->count(Sid) + m_log->count("n3w"), 0);
        fakeStateReply(hub.clientUser(), newSid, 7, true, {});
        QCOMPARE(streamUrls(hub), expected);
    }

    // The list is the operator's work: typing in the login field keeps it,
    // and only another operator's login replaces it. The owner key, where
    // there is one, names the operator rather than the stored user name.
    void theListBelongsToItsOperator()
    {
        QVERIFY(writeIni(sourcesIni({{A, 0.5}, {R, 0.8}}, "username=eve\nsourcesOwner=op")));
        {
            OLHub hub;
            QCOMPARE(activeIndex(hub), 1); // a recorder counts as connected from the start
            for (const char *typed : {"o", "", "opx", "op"})
                hub.clientUser()->setUsername(typed);
            fakeStateReply(hub.clientUser(), Sid, 7, true);
            QCOMPARE(storedSources(hub), (QStringList{A + "=0.5", R + "=0.8"}));
        }
        QVERIFY(writeIni(sourcesIni({{A, 0.5}, {R, 0.8}}, "username=op")));
        OLHub hub;
        hub.clientUser()->setUsername("eve");
        fakeStateReply(hub.clientUser(), Sid, 7, true);
        QCOMPARE(storedSources(hub), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestOLHub)
#include "tst_olhub.moc"
