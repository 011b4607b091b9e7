// The hub's source list: the settings array, the list operations and their
// guards, the restart after device failures and the choice of the heard
// source.
#include <QPointer>
#include <QTimer>

#include <memory>

#include "cvdevices.h"
#include "activityrule.h"
#include "hubtestsupport.h"

namespace {
// Never played here, or played against a port where nothing listens.
const QString A = QStringLiteral("http://127.0.0.1:9/a.mp3");
const QString B = QStringLiteral("http://127.0.0.1:9/b.mp3");
const QString C = QStringLiteral("http://127.0.0.1:9/c.mp3");
} // namespace

class TestOLHubSources : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WorkDir> m_dir;
    std::unique_ptr<LogSpy> m_log;

private slots:
    void init()
    {
        m_dir = std::make_unique<WorkDir>();
        m_log = std::make_unique<LogSpy>();
        CVDevices::setFakeDevices({}, {{"Mic", "mic", BASS_DEVICE_ENABLED}});
    }

    void cleanup()
    {
        CVDevices::clearFakeDevices();
        m_log.reset();
        m_dir.reset();
    }

    void loadKeepsOrderSkipsInvalidUrlsAndDefaultsVolume()
    {
        const QString commaUrl = QStringLiteral("http://127.0.0.1:9/c.mp3?a=1,2");
        QVERIFY(writeIni(sourcesIni({{A, 0.5}, {QString(), 0.8}, {QStringLiteral("http://7:s3cret@bad host/x"), 1.0},
                                     {B, -1}, {commaUrl, 2.0}})));
        OLHub hub;
        QCOMPARE(streamUrls(hub), (QStringList{A, B, commaUrl}));
        QCOMPARE(hub.sources()->get(0)->volumeLevel(), 0.5);
        QCOMPARE(hub.sources()->get(1)->volumeLevel(), 1.0);
        QCOMPARE(hub.sources()->get(2)->volumeLevel(), 2.0);
        QCOMPARE(m_log->count(QStringLiteral("Stream url \"\" from config is not valid")), 1);
        // Whatever the text, the password stays out of the log.
        QCOMPARE(m_log->count(QStringLiteral("Stream url \"http://bad host/x\" from config is not valid")), 1);
        QCOMPARE(storedSources(hub).size(), 5); // loading writes nothing back
    }

    void hostileArrayLoadsBoundedAndFast_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("loaded");
        QTest::addColumn<QString>("warning");
        QTest::newRow("size of two billion") << QByteArray("[sources]\n1\\streamUrl=" + A.toUtf8()
                                                           + "\n2\\streamUrl=" + B.toUtf8() + "\nsize=2147483647\n")
                                             << 2 << QStringLiteral("Sources size \"2147483647\" from config is not valid");
        QList<QPair<QString, double>> many;
        for (int i = 0; i < 2000; ++i)
            many.append({QStringLiteral("http://127.0.0.1:9/s%1.mp3").arg(i), 1.0});
        QTest::newRow("two thousand sources") << sourcesIni(many) << 32
                                              << QStringLiteral("1968 sources from config left out: at most 32");
        QTest::newRow("volumes out of range") << sourcesIni({{A, 1e308}, {B, -1.5}}) << 2
                                              << QStringLiteral("Setting volumeLevel \"1e+308\" from config is not valid, using 1");
    }

    void hostileArrayLoadsBoundedAndFast()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, loaded);
        QFETCH(QString, warning);
        QVERIFY(writeIni(ini));
        OLHub hub;
        QCOMPARE(hub.sources()->count(), loaded);
        QCOMPARE(m_log->count(warning), 1);
        for (const OLSource *source : hub.sources()->items())
            QCOMPARE(source->volumeLevel(), 1.0);
    }

    // Whatever form a stored URL takes, its user name and password stay out
    // of every line: the load, the player's own and the display name.
    void credentialsNeverReachTheLog_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("well formed") << QStringLiteral("http://agentsmith:topsecret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with #") << QStringLiteral("http://agentsmith:top#secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with /") << QStringLiteral("http://agentsmith:top/secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with ?") << QStringLiteral("http://agentsmith:top?secret@127.0.0.1:9/x.mp3");
        QTest::newRow("no scheme") << QStringLiteral("agentsmith:topsecret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with @") << QStringLiteral("http://agentsmith:top@secret@127.0.0.1:9/x.mp3");
    }

    void credentialsNeverReachTheLog()
    {
        QFETCH(QString, text);
        QVERIFY(writeIni(sourcesIni({{text, 1.0}})));
        {
            OLHub hub;
            if (hub.sources()->count() > 0) {
                hub.restart(0);
                QTest::qWait(500);
                hub.deleteSource(0);
            }
        }
        QVERIFY(!m_log->lines().isEmpty());
        for (const QString &line : m_log->lines()) {
            for (const char *secret : {"agentsmith", "top", "secret"})
                QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
        }
    }

    void handEditedGarbageLoadsWhatIsValidAndLosesNothingValid()
    {
        QVERIFY(writeIni("[sources]\n1\\streamUrl=" + A.toUtf8() + "\n1\\volumeLevel=loud\n1\\colour=red\n"
                         "2\\streamUrl=" + B.toUtf8() + "\n2\\volumeLevel=0.25\n"
                         "7\\streamUrl=http://127.0.0.1:9/stale.mp3\nsize=4\n"));
        {
            OLHub hub;
            QCOMPARE(streamUrls(hub), (QStringList{A, B}));
            // Unreadable text would mute the source unnoticed.
            QCOMPARE(hub.sources()->get(0)->volumeLevel(), 1.0);
            QCOMPARE(hub.sources()->get(1)->volumeLevel(), 0.25);
            QCOMPARE(m_log->count(QStringLiteral("Setting volumeLevel \"loud\" from config is not valid, using 1")), 1);
            // Entry 7 lies past the size: a stale one, not loaded.
            QCOMPARE(m_log->count(QStringLiteral("Sources size \"4\" from config is not valid, reading the 2")), 1);

            hub.saveSourcesStreamsToSettings();
            QCOMPARE(storedSources(hub), (QStringList{A + "=1", B + "=0.25"}));
            QVERIFY2(!readIni().contains("stale") && !readIni().contains("colour"), readIni().constData());
        }
        m_log->clear();
        OLHub next;
        QCOMPARE(streamUrls(next), (QStringList{A, B}));
        QCOMPARE(m_log->count(QStringLiteral("from config is not valid")), 0);
    }

    void everyListChangeIsSaved()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}, {C, 1.0}})));
        OLHub hub;

        QVERIFY(hub.sources()->get(0)->setVolumeLevel(0.5));
        QCOMPARE(storedSources(hub).at(0), A + "=1"); // one event-loop turn later
        QTRY_COMPARE(storedSources(hub).at(0), A + "=0.5");

        hub.moveSource(2, 1); // the last row up swaps the last two
        QCOMPARE(streamUrls(hub), (QStringList{A, C, B}));
        QCOMPARE(storedSources(hub), (QStringList{A + "=0.5", C + "=1", B + "=1"}));

        QPointer<OLSource> first = hub.sources()->get(0);
        hub.deleteSource(0);
        QCOMPARE(m_log->count({QStringLiteral("Delete source \""), A, QStringLiteral("\" at index 0")}), 1);
        QCOMPARE(storedSources(hub), (QStringList{C + "=1", B + "=1"}));
        QTRY_VERIFY(first.isNull());

        hub.addNewRecordSource();
        QCOMPARE(m_log->count({QStringLiteral("New source"), QStringLiteral("record:0\" created")}), 1);
        // Stored with its device at once, not only once its player confirms it.
        QCOMPARE(storedSources(hub), (QStringList{C + "=1", B + "=1", "record:0=1"}));
        QVERIFY(hub.sources()->get(2)->isRecordDevice());

        hub.deleteAllSources();
        QCOMPARE(hub.sources()->count(), 0);
        QCOMPARE(m_log->count(QStringLiteral("Delete source \"")), 4);
        QCOMPARE(storedSources(hub), QStringList());
        QVERIFY(readIni().contains("size=0"));
    }

    void invalidIndexOnlyWarns_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<QString>("warning");

        QTest::newRow("delete -1") << "delete" << -1 << 0 << "Delete source index -1 is not valid";
        QTest::newRow("delete count") << "delete" << 2 << 0 << "Delete source index 2 is not valid";
        QTest::newRow("move from 5") << "move" << 5 << 0 << "Move source index from 5 is not valid";
        QTest::newRow("move to 5") << "move" << 0 << 5 << "Move source index to 5 is not valid";
        QTest::newRow("play -1") << "play" << -1 << 0 << "Play source index from -1 is not valid";
        QTest::newRow("play count") << "play" << 2 << 0 << "Play source index from 2 is not valid";
        QTest::newRow("restart count") << "restart" << 2 << 0 << "Restart source index from 2 is not valid";
    }

    void invalidIndexOnlyWarns()
    {
        QFETCH(QString, operation);
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(QString, warning);
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}})));
        OLHub hub;
        const QByteArray before = readIni();
        m_log->clear();

        if (operation == QLatin1String("delete"))
            hub.deleteSource(first);
        else if (operation == QLatin1String("move"))
            hub.moveSource(first, second);
        else if (operation == QLatin1String("play"))
            hub.play(first, A);
        else
            hub.restart(first);

        // Only the source operations' lines: the client's run on meanwhile.
        QCOMPARE(m_log->lines().filter(QStringLiteral("source")), QStringList{warning});
        QCOMPARE(streamUrls(hub), (QStringList{A, B}));
        hub.settings()->sync();
        QCOMPARE(readIni(), before);
    }

    void moveToSamePlaceStillLogsAndSaves()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}}) + "9\\streamUrl=http://127.0.0.1:9/stale.mp3\n"));
        OLHub hub;
        hub.moveSource(1, 1);
        QCOMPARE(streamUrls(hub), (QStringList{A, B}));
        QCOMPARE(m_log->count({QStringLiteral("Move source \""), B, QStringLiteral("\" from 1 to 1")}), 1);
        hub.settings()->sync();
        QVERIFY2(!readIni().contains("stale"), "the list was not saved");
    }

    // A burst of failures restarts every source once, the whole delay after
    // the last failure.
    void deviceFailuresCoalesceIntoOneRestart()
    {
        // On "No sound": no real device is needed.
        QVERIFY(writeIni(sourcesIni({{QStringLiteral("record:91"), 1.0}, {QStringLiteral("record:92"), 1.0}},
                                    "outputDeviceIndex=1\n")));
        OLHub hub;
        logIn(hub, *m_log);
        constexpr int delayMs = 400;
        hub.setSourceRestartIntervalMs(delayMs);
        OLSource *first = hub.sources()->get(0);
        OLSource *second = hub.sources()->get(1);
        const QString played = QStringLiteral("start playing");

        QElapsedTimer sinceLast;
        emit first->deviceFailure();
        QTimer::singleShot(150, second, [second] { emit second->deviceFailure(); });
        QTimer::singleShot(300, first, [first, &sinceLast] {
            emit first->deviceFailure();
            sinceLast.start();
        });

        QTRY_VERIFY_WITH_TIMEOUT(m_log->count(played) >= 1, 10000);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(sinceLast.isValid() && sinceLast.elapsed() >= delayMs * 95 / 100,
                 qPrintable(QStringLiteral("restart %1 ms after the last failure").arg(sinceLast.elapsed())));
        QTRY_COMPARE(m_log->count(played), 2);
        QVERIFY(!m_log->loggedWithin(played, 2 * delayMs));
    }

    // One letter a source: '-' not connected, 'c' connected and silent, 'S'
    // connected and sounding; while starting: 'k' not connected or no level
    // yet, 'w' connected and no sound heard yet, 'W' connected and sounded.
    void activityRule_data()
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

    void activityRule()
    {
        QFETCH(QString, sources);
        QFETCH(int, heard);
        using ActivityRule::Start;
        QList<ActivityRule::SourceState> states;
        for (const QChar c : sources) {
            const char k = c.toLatin1();
            states.append({k != '-' && k != 'k', k != 'S',
                           k == 'k'   ? Start::Pending
                           : k == 'w' ? Start::Quiet
                           : k == 'W' ? Start::Sounding
                                      : Start::Settled});
        }
        QCOMPARE(ActivityRule::choose(states), heard);
    }

    // The hub wires the rule: the newly heard source hears of it first, and
    // a move chooses again at once.
    void activityFollowsTheSourcesAndTheOrder()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}, {C, 1.0}})));
        OLHub hub;
        // Only the test decides silence here.
        hub.setSilenceDetectionStartMs(1000000000);
        hub.setSilenceDetectionEndMs(1000000000);
        OLSource *s0 = hub.sources()->get(0);
        OLSource *s1 = hub.sources()->get(1);
        OLSource *s2 = hub.sources()->get(2);
        QCOMPARE(activeIndex(hub), 0); // none connected: the first

        QStringList notices;
        for (OLSource *source : {s0, s1, s2}) {
            const QString name = source->streamUrl().fileName();
            connect(source, &OLSource::isActiveChanged, this, [&notices, name](bool isActive) {
                notices.append(name + (isActive ? QStringLiteral(" on") : QStringLiteral(" off")));
            });
        }

        setConnectedAndSilent(s1, true, true);
        QTRY_COMPARE(activeIndex(hub), 1); // connected though silent

        notices.clear();
        setConnectedAndSilent(s2, true, false);
        QTRY_COMPARE(activeIndex(hub), 2);
        // The new one first: at no moment is no source heard.
        QCOMPARE(notices, (QStringList{QStringLiteral("c.mp3 on"), QStringLiteral("b.mp3 off")}));

        // A sounding source moved above the active one takes over at once.
        setConnectedAndSilent(s1, true, false);
        QTRY_COMPARE(activeIndex(hub), 1);
        hub.moveSource(2, 0);
        QCOMPARE(hub.sources()->get(0), s2);
        QCOMPARE(activeIndex(hub), 0);
    }

    void recordingSourceIsHeardFirstAfterStart()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {QStringLiteral("record:93"), 1.0},
                                     {QStringLiteral("record:94"), 1.0}})));
        OLHub hub;
        // Recording sources count as connected from construction on.
        QCOMPARE(activeIndex(hub), 1);
    }
};

QTEST_GUILESS_MAIN(TestOLHubSources)
#include "tst_olhubsources.moc"
