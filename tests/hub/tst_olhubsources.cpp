// The hub's source list: the stored array, the list operations, the restart
// after device failures and the wiring of the heard source.
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

#include "cvdevices.h"
#include "hubtestsupport.h"

using namespace Streams;

class TestOLHubSources : public QObject
{
    Q_OBJECT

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
        QTest::newRow("hand-edited, with a stale entry past the size")
            << "[sources]\n1\\streamUrl=" + A.toUtf8() + "\n1\\volumeLevel=loud\n1\\colour=red\n2\\streamUrl=" + B.toUtf8()
                   + "\n2\\volumeLevel=0.25\n7\\streamUrl=http://127.0.0.1:9/stale.mp3\nsize=4\n"
            << QStringList{A + "=1", B + "=0.25"}
            << QStringList{"Sources size \"4\" from config is not valid, reading the 2 entries present",
                           "Setting volumeLevel \"loud\" from config is not valid, using 1"};
        QTest::newRow("a size of two billion")
            << "[sources]\n1\\streamUrl=" + A.toUtf8() + "\n2\\streamUrl=" + B.toUtf8() + "\nsize=2147483647\n"
            << QStringList{A + "=1", B + "=1"}
            << QStringList{"Sources size \"2147483647\" from config is not valid, reading the 2 entries present"};
        QTest::newRow("volumes out of range") << sourcesIni({{A, 1e308}, {B, 2.5}}) << QStringList{A + "=1", B + "=1"}
            << QStringList{"Setting volumeLevel \"1e+308\" from config is not valid, using 1",
                           "Setting volumeLevel \"2.5\" from config is not valid, using 1"};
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
    // Whatever the file holds, what is usable loads, nothing is written
    // back, and the next save keeps exactly that.
    void storedList()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, loaded);
        QFETCH(QStringList, warnings);
        QVERIFY(writeIni(ini));
        {
            OLHub hub;
            QStringList list;
            for (const OLSource *source : hub.sources()->items())
                list.append(source->streamUrl().toString() + '=' + QString::number(source->volumeLevel()));
            QCOMPARE(list, loaded);
            QCOMPARE(m_log->lines().filter("from config"), warnings);
            QCOMPARE(m_log->count("s3cret"), 0);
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

    // Whatever form a stored URL takes, its user name and password stay out
    // of every line: the load, the player's own and the display name.
    void credentialsNeverReachTheLog_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("well formed") << QStringLiteral("http://agentsmith:topsecret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with #") << QStringLiteral("http://agentsmith:top#secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with /") << QStringLiteral("http://agentsmith:top/secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with ?") << QStringLiteral("http://agentsmith:top?secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with @") << QStringLiteral("http://agentsmith:top@secret@127.0.0.1:9/x.mp3");
        QTest::newRow("no scheme") << QStringLiteral("agentsmith:topsecret@127.0.0.1:9/x.mp3");
    }
    void credentialsNeverReachTheLog()
    {
        QFETCH(QString, text);
        QVERIFY(writeIni(sourcesIni({{text, 1.0}})));
        {
            OLHub hub;
            fakeStateReply(hub.clientUser(), QStringLiteral("s"), 7, true, {});
            QTRY_VERIFY(hub.sources()->isEmpty() || !m_log->lines().filter(QRegularExpression("^\"Player \\d+\"")).isEmpty());
            hub.deleteAllSources();
        }
        QVERIFY(!m_log->lines().isEmpty());
        for (const QString &line : m_log->lines()) {
            for (const char *secret : {"agentsmith", "top", "secret"})
                QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
        }
    }

    void everyListChangeIsSaved()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}, {C, 1.0}})));
        OLHub hub;
        QVERIFY(hub.sources()->get(0)->setVolumeLevel(0.5));
        QTRY_COMPARE(storedSources(hub).at(0), A + "=0.5");
        hub.moveSource(2, 1);
        QCOMPARE(streamUrls(hub), (QStringList{A, C, B}));
        QCOMPARE(storedSources(hub), (QStringList{A + "=0.5", C + "=1", B + "=1"}));
        QPointer<OLSource> first = hub.sources()->get(0);
        hub.deleteSource(0);
        QCOMPARE(m_log->count({"Delete source \"", A, "\" at index 0"}), 1);
        QCOMPARE(storedSources(hub), (QStringList{C + "=1", B + "=1"}));
        QTRY_VERIFY(first.isNull());
        hub.addNewRecordSource();
        QCOMPARE(m_log->count({"New source", "record:0\" created"}), 1);
        // With its device at once, not only once its player confirms it.
        QCOMPARE(storedSources(hub), (QStringList{C + "=1", B + "=1", "record:0=1"}));
        hub.deleteAllSources();
        QCOMPARE(hub.sources()->count(), 0);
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
        if (operation == "delete")
            hub.deleteSource(first);
        else if (operation == "move")
            hub.moveSource(first, second);
        else if (operation == "play")
            hub.play(first, A);
        else
            hub.restart(first);
        QCOMPARE(m_log->lines().filter("source"), QStringList{warning});
        QCOMPARE(streamUrls(hub), (QStringList{A, B}));
        hub.settings()->sync();
        QCOMPARE(readIni(), before);
    }

    // A burst of failures restarts every source once, the whole delay after
    // the last failure.
    void deviceFailuresCoalesceIntoOneRestart()
    {
        // On "No sound": no real device is needed.
        QVERIFY(writeIni(sourcesIni({{"record:91", 1.0}, {"record:92", 1.0}}, "outputDeviceIndex=1\n")));
        OLHub hub;
        logIn(hub, *m_log);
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
        QTRY_VERIFY(m_log->count("start playing") >= 1);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(sinceLast.isValid() && sinceLast.elapsed() >= delayMs * 95 / 100, qPrintable(QString::number(sinceLast.elapsed())));
        QTRY_COMPARE(m_log->count("start playing"), 2);
        QVERIFY(!m_log->loggedWithin("start playing", 2 * delayMs));
    }

    // A script of player reports, and the source heard after each: hands
    // over when the heard one goes silent or drops, and back when a higher
    // one sounds again; the newly heard source hears of it first.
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
        struct Step { int source; bool connected; bool silent; int heard; };
        for (const Step &step : {Step{1, true, true, 1}, Step{2, true, false, 2}, Step{1, true, false, 1},
                                 Step{1, true, true, 2}, Step{2, false, true, 1}, Step{2, true, false, 2},
                                 Step{1, true, false, 1}}) {
            notices.clear();
            setConnectedAndSilent(hub.sources()->get(step.source), step.connected, step.silent);
            QTRY_COMPARE(activeIndex(hub), step.heard);
        }
        QCOMPARE(notices, (QStringList{"b.mp3 on", "c.mp3 off"}));
        // A sounding source moved above the heard one takes over at once.
        hub.moveSource(2, 0);
        QCOMPARE(activeIndex(hub), 0);
    }

    // Recording sources count as connected from the start.
    void recordingSourceIsHeardFirstAfterStart()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {"record:93", 1.0}, {"record:94", 1.0}})));
        OLHub hub;
        QCOMPARE(activeIndex(hub), 1);
    }
};

QTEST_GUILESS_MAIN(TestOLHubSources)
#include "tst_olhubsources.moc"
