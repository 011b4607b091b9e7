// The player against real peers: icecast streams fed with tones, a private
// PulseAudio daemon whose output is captured, and a fake microphone.
#include "cvbass.h"
#include "cvdevices.h"
#include "cvplayer.h"
#include "stationharness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace StationHarness;

namespace {

constexpr double ToneDb = -18.06; // 20*log10(0.125), the feeds' amplitude

// A tiny HTTP server that answers each path with a kind of bad input and
// counts the connections, so a test sees the player come back.
class BadServer : public QObject
{
public:
    QByteArray truncatedMp3;
    QByteArray file;   // served at "/file", with ranges, as a web server serves a file

    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    int hits(const QString &path) const { return m_hits.value(path); }
    QByteArray lastRequest(const QString &path) const { return m_requests.value(path); }

    BadServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
            }
        });
    }

private:
    void answer(QTcpSocket *socket)
    {
        const QByteArray request = socket->peek(4096);
        if (!request.contains("\r\n\r\n"))
            return;
        socket->readAll();
        const QString path = QString::fromLatin1(request.split(' ').value(1));
        ++m_hits[path];
        m_requests[path] = request;
        if (path == QLatin1String("/silent"))
            return; // accepted, never answered
        if (path == QLatin1String("/endless")) {
            // A header that never ends, a line every 20 ms.
            socket->write("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n");
            auto *lines = new QTimer(socket);
            connect(lines, &QTimer::timeout, socket, [socket] { socket->write("X-Filler: 0123456789\r\n"); });
            lines->start(20);
            return;
        }
        if (path == QLatin1String("/file")) {
            qsizetype from = 0;
            const int range = request.indexOf("Range: bytes=");
            if (range >= 0)
                from = request.mid(range + 13).split('-').value(0).toLongLong();
            const QByteArray part = file.mid(from);
            socket->write((range >= 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n")
                          + QByteArray("Content-Type: audio/mpeg\r\nAccept-Ranges: bytes\r\nContent-Length: ")
                          + QByteArray::number(part.size())
                          + "\r\nContent-Range: bytes " + QByteArray::number(from) + '-'
                          + QByteArray::number(file.size() - 1) + '/' + QByteArray::number(file.size())
                          + "\r\nConnection: close\r\n\r\n" + part);
            socket->disconnectFromHost();
            return;
        }
        QByteArray type = "audio/mpeg";
        QByteArray body;
        if (path == QLatin1String("/html")) {
            type = "text/html";
            body = "<!DOCTYPE html><html><body><h1>Not a stream</h1></body></html>";
        } else if (path == QLatin1String("/random")) {
            body.resize(64 * 1024);
            QRandomGenerator gen(42);
            for (char &c : body)
                c = char(gen.generate() & 0xff);
        } else if (path == QLatin1String("/truncated")) {
            body = truncatedMp3;
        }
        socket->write("HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QString, int> m_hits;
    QHash<QString, QByteArray> m_requests;
};

QStringList loggedMessages;
QtMessageHandler previousHandler = nullptr;
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    loggedMessages << message;
    previousHandler(type, context, message);
}

// When a boolean signal first carried `value` after `clock` started; -1 if never.
class FirstTime : public QObject
{
public:
    template<typename Signal>
    FirstTime(CVPlayer *player, Signal signal, bool value, const QElapsedTimer &clock)
    {
        connect(player, signal, this, [this, value, &clock](bool v) {
            if (v == value && ms < 0)
                ms = clock.elapsed();
        });
    }
    qint64 ms = -1;
};

} // namespace

class TestCVPlayer : public QObject
{
    Q_OBJECT

    PulseServer m_pulse;
    IcecastServer m_icecast;
    std::unique_ptr<ToneFeed> m_a; // 440 Hz
    std::unique_ptr<ToneFeed> m_b; // 880 Hz
    QTemporaryDir m_dir;
    QString m_mp3; // 12 s of 330 Hz

    std::unique_ptr<CVPlayer> player(const QUrl &url, double volume)
    {
        auto p = std::make_unique<CVPlayer>();
        p->setIsUpdatesLevel(true);
        p->setVolume(volume);
        p->play(url);
        return p;
    }

    static bool waitFlowing(CVPlayer *p, int timeoutMs = 8000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (p->isPlaying() && !p->isStalled() && std::isfinite(p->levelDb()))
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    bool restartFeed(ToneFeed &feed)
    {
        QString error;
        if (!feed.start(&error))
            qWarning() << "feed restart failed:" << error;
        return feed.isRunning();
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_pulse.start(&error), qPrintable(error));
        QVERIFY2(m_icecast.start(&error), qPrintable(error));
        m_a = std::make_unique<ToneFeed>(&m_icecast, QStringLiteral("/a.mp3"), 440);
        m_b = std::make_unique<ToneFeed>(&m_icecast, QStringLiteral("/b.mp3"), 880);
        QVERIFY2(m_a->start(&error), qPrintable(error));
        QVERIFY2(m_b->start(&error), qPrintable(error));

        QVERIFY(m_dir.isValid());
        m_mp3 = m_dir.filePath(QStringLiteral("tone.mp3"));
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                       QStringLiteral("-i"), QStringLiteral("sine=frequency=330:sample_rate=44100:duration=12"),
                       QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                       QStringLiteral("128k"), m_mp3 });
        QVERIFY2(ffmpeg.waitForFinished(30000) && ffmpeg.exitCode() == 0, "ffmpeg could not make the test file");

        CVBass::outputDevice = -1; // the daemon's default sink, ondaline_out
        QVERIFY(CVBass::init());
    }

    void cleanupTestCase()
    {
        CVBass::free();
    }

    void devicesAreEnumeratedInEngineOrder()
    {
        BASS_DEVICEINFO info;
        QVERIFY(BASS_GetDeviceInfo(0, &info));
        QCOMPARE(QByteArray(info.name), QByteArray("No sound"));
        QStringList outputs;
        for (quint32 n = 1; BASS_GetDeviceInfo(n, &info); ++n) {
            QVERIFY(info.flags & BASS_DEVICE_ENABLED);
            outputs << QString::fromLocal8Bit(info.name);
        }
        QVERIFY2(outputs.contains(QStringLiteral("Ondaline_Null_Output")), qPrintable(outputs.join(',')));
        QStringList inputs;
        for (quint32 n = 0; BASS_RecordGetDeviceInfo(n, &info); ++n)
            inputs << QString::fromLocal8Bit(info.name);
        QVERIFY2(inputs.contains(QStringLiteral("Ondaline_Virtual_Mic")), qPrintable(inputs.join(',')));

        struct Restore { ~Restore() { CVDevices::clearFakeDevices(); } } restore;
        CVDevices::setFakeDevices({ { "Speaker", "s", BASS_DEVICE_ENABLED } },
                                  { { "Mic", "m", BASS_DEVICE_ENABLED },
                                    { "Speaker.monitor", "s.monitor", BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK } });
        QVERIFY(BASS_GetDeviceInfo(1, &info));
        QCOMPARE(QByteArray(info.name), QByteArray("Speaker"));
        QVERIFY(!BASS_GetDeviceInfo(2, &info));
        QVERIFY(BASS_RecordGetDeviceInfo(1, &info));
        QCOMPARE(info.flags, BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK);
        QVERIFY(!BASS_RecordGetDeviceInfo(2, &info));
        CVDevices::clearFakeDevices();
        QVERIFY(BASS_GetDeviceInfo(2, &info) == (outputs.size() >= 2));
    }

    void streamPlaysAndMeters()
    {
        auto p = player(m_a->url(), 0.0);
        QCOMPARE(p->isPlaying(), true);
        QCOMPARE(p->isStalled(), true); // connecting
        QVERIFY2(waitFlowing(p.get()), "the stream did not start");
        QSignalSpy levels(p.get(), &CVPlayer::levelDbChanged);
        QTRY_VERIFY_WITH_TIMEOUT(levels.count() >= 10, 1500);
        // The peak of a 50 ms window of the tone, whatever the volume.
        QVERIFY2(std::abs(p->levelDb() - ToneDb) < 1.5, qPrintable(QString::number(p->levelDb())));
        QVERIFY(std::abs(p->level() - std::pow(10.0, p->levelDb() / 20.0)) < 1e-9);

        QElapsedTimer t;
        t.start();
        p->stop();
        QVERIFY(t.elapsed() < 3000); // never the 10 s a connection may take
        QCOMPARE(p->isPlaying(), false);
        QVERIFY(std::isinf(p->levelDb()) && p->levelDb() < 0);
    }

    // Two tones, one heard: a swap of volumes swaps the tone, with neither
    // a gap nor a click.
    void onlyTheActivePlayerIsHeard()
    {
        auto a = player(m_a->url(), 1.0);
        auto b = player(m_b->url(), 0.0);
        QVERIFY(waitFlowing(a.get()) && waitFlowing(b.get()));
        Capture capture(&m_pulse);
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QTest::qWait(1500);
        const qint64 swapAt = QDateTime::currentMSecsSinceEpoch() - capture.startedAtMs();
        a->setVolume(0.0);
        b->setVolume(1.0);
        QTest::qWait(1500);
        const QVector<qint16> samples = capture.stop();

        const auto before = slice(samples, 300, swapAt - 100);
        const auto after = slice(samples, swapAt + 300, swapAt + 1300);
        QVERIFY2(std::abs(dominantFrequency(before) - 440) < 10, qPrintable(QString::number(dominantFrequency(before))));
        QVERIFY2(std::abs(dominantFrequency(after) - 880) < 10, qPrintable(QString::number(dominantFrequency(after))));
        QVERIFY(std::abs(20 * std::log10(peakLevel(before)) - ToneDb) < 1.5);

        const auto around = slice(samples, 300, swapAt + 1300);
        QVERIFY2(longestSilentGapMs(around) < 3, qPrintable(QString::number(longestSilentGapMs(around))));
        // A sine of 0.125 at 880 Hz moves at most 0.0145 per sample; a hard
        // cut between the tones could jump by up to 0.25.
        QVERIFY2(largestStep(around) < 0.04, qPrintable(QString::number(largestStep(around))));
    }

    void killedFeedStallsAtOnceAndComesBack()
    {
        ToneFeed feed(&m_icecast, QStringLiteral("/kill.mp3"), 550);
        QString error;
        QVERIFY2(feed.start(&error), qPrintable(error));
        auto p = player(feed.url(), 0.0);
        auto heard = player(m_a->url(), 1.0);
        QVERIFY(waitFlowing(p.get()) && waitFlowing(heard.get()));

        Capture capture(&m_pulse);
        QVERIFY2(capture.start(&error), qPrintable(error));
        QTest::qWait(500);
        QElapsedTimer clock;
        clock.start();
        FirstTime stalled(p.get(), &CVPlayer::isStalledChanged, true, clock);
        feed.kill();
        // A dropped connection stalls at once, before the second without
        // data that a silent connection is given.
        QTRY_VERIFY_WITH_TIMEOUT(stalled.ms >= 0, 3000);
        QVERIFY2(stalled.ms < 900, qPrintable(QString::number(stalled.ms)));
        QTest::qWait(1000);
        const auto samples = capture.stop();
        // The other player's output went on undisturbed.
        QVERIFY2(longestSilentGapMs(slice(samples, 200, samples.size() / 96.0 - 50)) < 3, "gap in the heard tone");
        QCOMPARE(p->isPlaying(), true);

        QVERIFY(restartFeed(feed));
        QTRY_VERIFY_WITH_TIMEOUT(!p->isStalled(), 15000);
    }

    void pausedFeedStallsAndResumes()
    {
        ToneFeed feed(&m_icecast, QStringLiteral("/pause.mp3"), 660);
        QString error;
        QVERIFY2(feed.start(&error), qPrintable(error));
        auto p = player(feed.url(), 0.0);
        QVERIFY(waitFlowing(p.get()));
        QElapsedTimer clock;
        clock.start();
        FirstTime stalled(p.get(), &CVPlayer::isStalledChanged, true, clock);
        feed.pause();
        QTRY_VERIFY_WITH_TIMEOUT(stalled.ms >= 0, 6000);
        QVERIFY2(stalled.ms <= 5000, qPrintable(QString::number(stalled.ms)));
        feed.resume();
        QTRY_VERIFY_WITH_TIMEOUT(!p->isStalled() || !feed.isRunning(), 5000);
        if (!feed.isRunning()) // the server gave up on the paused source
            QVERIFY(restartFeed(feed));
        QTRY_VERIFY_WITH_TIMEOUT(!p->isStalled(), 15000);
    }

    void digitalSilenceMetersMinusInfinity()
    {
        ToneFeed feed(&m_icecast, QStringLiteral("/quiet.mp3"), 770);
        QString error;
        QVERIFY2(feed.start(&error), qPrintable(error));
        auto p = player(feed.url(), 0.0);
        QVERIFY(waitFlowing(p.get()));
        feed.setSilent(true);
        // The buffered tone plays out first.
        QTRY_VERIFY_WITH_TIMEOUT(std::isinf(p->levelDb()), 8000);
        QVERIFY(p->levelDb() < 0);
        QCOMPARE(p->level(), 0.0);
        QCOMPARE(p->isStalled(), false); // silence is audio
        feed.setSilent(false);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(p->levelDb() - ToneDb) < 1.5, 8000);
    }

    void badInputStallsAndReconnects_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("never answers") << QStringLiteral("/silent");
        QTest::newRow("html page") << QStringLiteral("/html");
        QTest::newRow("random bytes") << QStringLiteral("/random");
        QTest::newRow("truncated stream") << QStringLiteral("/truncated");
        QTest::newRow("unknown mount") << QStringLiteral("icecast 404");
        QTest::newRow("closed port") << QStringLiteral("closed");
        QTest::newRow("endless header") << QStringLiteral("/endless");
    }

    void badInputStallsAndReconnects()
    {
        QFETCH(QString, path);
        BadServer server;
        QFile mp3(m_mp3);
        QVERIFY(mp3.open(QIODevice::ReadOnly));
        server.truncatedMp3 = mp3.read(mp3.size() / 4);
        QVERIFY(server.listen());
        QUrl url = server.url(path);
        if (path == QLatin1String("icecast 404"))
            url = m_icecast.mountUrl(QStringLiteral("/nothing.mp3"));
        else if (path == QLatin1String("closed"))
            url = QUrl(QStringLiteral("http://127.0.0.1:%1/x.mp3").arg(freeTcpPort()));

        auto p = player(url, 1.0);
        QVERIFY(p->isStalled());
        if (path.startsWith(QLatin1Char('/')) && path != QLatin1String("/silent"))
            QTRY_VERIFY_WITH_TIMEOUT(server.hits(path) >= 2, 20000); // tried again
        else
            QTest::qWait(1500);
        QTRY_VERIFY_WITH_TIMEOUT(p->isStalled(), 3000);
        QCOMPARE(p->isPlaying(), true);

        // stop() never waits for the network, even mid-request.
        QElapsedTimer t;
        t.start();
        p->stop();
        QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
        t.restart();
        p.reset();
        QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    }

    // A service or a settings file naming a local file or another protocol
    // gets nothing opened.
    void onlyWebStreamsAreOpened_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("local file") << QStringLiteral("file");
        QTest::newRow("other protocol") << QStringLiteral("ftp");
    }

    void onlyWebStreamsAreOpened()
    {
        QFETCH(QString, kind);
        const QUrl url = kind == QLatin1String("ftp")
                             ? QUrl(QStringLiteral("ftp://127.0.0.1:%1/tone.mp3").arg(freeTcpPort()))
                             : QUrl::fromLocalFile(m_mp3);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("does not play .*tone.mp3")));
        auto p = player(url, 1.0);
        QSignalSpy stalled(p.get(), &CVPlayer::isStalledChanged);
        QVERIFY(!stalled.wait(3000));
        QVERIFY(p->isStalled());
        QVERIFY(std::isinf(p->levelDb()));
    }

    // Credentials go to the server from the first request and to no log.
    void credentialsAreSentNotLogged()
    {
        BadServer server;
        QVERIFY(server.listen());
        QUrl url = server.url(QStringLiteral("/html"));
        url.setUserName(QStringLiteral("4711"));
        url.setPassword(QStringLiteral("s3cr3t-sid"));
        loggedMessages.clear();
        previousHandler = qInstallMessageHandler(recordMessage);
        auto p = player(url, 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(server.hits(QStringLiteral("/html")) >= 2, 6000);
        p.reset();
        qInstallMessageHandler(previousHandler);
        QVERIFY2(server.lastRequest(QStringLiteral("/html")).contains("Authorization: Basic NDcxMTpzM2NyM3Qtc2lk\r\n"),
                 server.lastRequest(QStringLiteral("/html")).constData());
        QVERIFY(!loggedMessages.isEmpty());
        for (const QString &m : loggedMessages)
            QVERIFY2(!m.contains(QLatin1String("s3cr3t")) && !m.contains(QLatin1String("4711")), qPrintable(m));
    }

    void filesArePacedByTheOutputClock()
    {
        BadServer server;
        QVERIFY(server.listen());
        QFile mp3(m_mp3);
        QVERIFY(mp3.open(QIODevice::ReadOnly));
        server.file = mp3.readAll();
        auto p = player(server.url(QStringLiteral("/file")), 0.0);
        QVERIFY(waitFlowing(p.get()));
        // Read at full speed the 12 s file would end (and stall) at once.
        QTest::qWait(2500);
        QCOMPARE(p->isStalled(), false);
        QVERIFY2(std::abs(p->levelDb() - ToneDb) < 1.5, qPrintable(QString::number(p->levelDb())));
    }

    void recordingDevicePlaysTheMicrophone()
    {
        int mic = -1;
        BASS_DEVICEINFO info;
        QByteArrayList names;
        for (quint32 n = 0; BASS_RecordGetDeviceInfo(n, &info); ++n) {
            names << info.name;
            if (QByteArray(info.name) == "Ondaline_Virtual_Mic")
                mic = int(n);
        }
        QVERIFY2(mic >= 0, names.join(',').constData());
        SinkTone tone(&m_pulse, QStringLiteral("ondaline_mic"), 990);
        QString error;
        QVERIFY2(tone.start(&error), qPrintable(error));

        auto p = player(QUrl(QStringLiteral("record:%1").arg(mic)), 0.0);
        QVERIFY2(waitFlowing(p.get()), "no audio from the recording device");
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(p->levelDb() - ToneDb) < 1.5, 3000);

        auto missing = player(QUrl(QStringLiteral("record:99")), 0.0);
        QTest::qWait(1500);
        QCOMPARE(missing->isStalled(), true);
        QCOMPARE(missing->isPlaying(), true);
        QVERIFY(std::isinf(missing->levelDb())); // meters the silence it plays
        missing->stop();
        p->stop();
    }

    void noSoundDeviceKeepsMetering()
    {
        CVBass::free();
        CVBass::outputDevice = 0;
        QVERIFY(CVBass::init());
        auto p = player(m_a->url(), 1.0);
        QVERIFY(waitFlowing(p.get()));
        Capture capture(&m_pulse);
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QSignalSpy levels(p.get(), &CVPlayer::levelChanged);
        QTRY_VERIFY_WITH_TIMEOUT(levels.count() >= 20, 3000);
        QVERIFY(std::abs(p->levelDb() - ToneDb) < 1.5);
        QVERIFY(peakLevel(capture.stop()) < 0.001); // nothing reached the sink
        p.reset();
        CVBass::free();
        CVBass::outputDevice = -1;
        QVERIFY(CVBass::init());
    }

    void lostOutputDeviceIsReportedAndReopened()
    {
        const int module = m_pulse.loadModule(QStringLiteral("module-null-sink"),
                                              { QStringLiteral("sink_name=doomed"),
                                                QStringLiteral("sink_properties=device.description=Doomed") });
        QVERIFY(module >= 0);
        int number = -1;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            BASS_DEVICEINFO info;
            for (quint32 n = 1; BASS_GetDeviceInfo(n, &info); ++n)
                if (QByteArray(info.name) == "Doomed")
                    number = int(n);
            return number > 0;
        }(), 5000);
        CVBass::free();
        CVBass::outputDevice = number;
        QVERIFY(CVBass::init());
        auto p = player(m_a->url(), 1.0);
        auto stopped = player(m_b->url(), 1.0);
        stopped->stop();
        QSignalSpy failures(p.get(), &CVPlayer::deviceFailure);
        QSignalSpy stoppedFailures(stopped.get(), &CVPlayer::deviceFailure);
        QVERIFY(waitFlowing(p.get()));
        QVERIFY(m_pulse.unloadModule(module));
        QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, 5000);
        QCOMPARE(stoppedFailures.count(), 0);
        // Without its device the player goes on metering on the clock.
        QSignalSpy levels(p.get(), &CVPlayer::levelChanged);
        QTRY_VERIFY_WITH_TIMEOUT(levels.count() >= 5, 2000);
        // A device that cannot be opened stops and restarts nothing: the
        // players go on on the clock, and no failure is reported.
        CVBass::free();
        QVERIFY(!CVBass::init());
        auto late = player(m_b->url(), 0.0);
        QSignalSpy lateFailures(late.get(), &CVPlayer::deviceFailure);
        QVERIFY(!failures.wait(2000));
        QCOMPARE(lateFailures.count(), 0);
        late.reset();
        // The device comes back: the output opens on it by itself, and the
        // stream that never stopped is heard there.
        QSignalSpy playing(p.get(), &CVPlayer::isPlayingChanged);
        const int again = m_pulse.loadModule(QStringLiteral("module-null-sink"),
                                             { QStringLiteral("sink_name=doomed"),
                                               QStringLiteral("sink_properties=device.description=Doomed") });
        QVERIFY(again >= 0);
        Capture capture(&m_pulse, QStringLiteral("doomed.monitor"));
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QTest::qWait(4000);
        const QVector<qint16> heard = capture.stop();
        QVERIFY(m_pulse.unloadModule(again));
        const QVector<qint16> lastSecond = heard.mid(std::max<qsizetype>(0, heard.size() - 2 * 48000));
        QVERIFY2(std::abs(20 * std::log10(peakLevel(lastSecond)) - ToneDb) < 1.5,
                 qPrintable(QString::number(peakLevel(lastSecond))));
        QCOMPARE(playing.count(), 0);
        QCOMPARE(failures.count(), 1);
        p.reset();
        CVBass::free();
        CVBass::outputDevice = -1;
        QVERIFY(CVBass::init());
    }

    // As the program uses it: each player in a thread of its own, called
    // only through queued calls, deleted in its thread.
    void sixteenPlayersInTheirThreads()
    {
        struct Slot
        {
            QThread thread;
            QPointer<CVPlayer> player;
            bool flowing = false;
            // A failed check returns early: end the thread rather than abort the run.
            ~Slot() { thread.quit(); thread.wait(); }
        };
        std::vector<std::unique_ptr<Slot>> players;
        for (int i = 0; i < 16; ++i) {
            auto s = std::make_unique<Slot>();
            auto *p = new CVPlayer;
            p->setIsUpdatesLevel(true);
            p->setStreamUrl((i % 2 ? m_b : m_a)->url());
            p->moveToThread(&s->thread);
            connect(&s->thread, &QThread::finished, p, &QObject::deleteLater);
            Slot *raw = s.get();
            connect(p, &CVPlayer::isStalledChanged, this, [raw](bool stalled) { raw->flowing = !stalled; },
                    Qt::QueuedConnection);
            s->player = p;
            s->thread.start();
            QMetaObject::invokeMethod(p, [p, i] { p->setVolume(i == 0 ? 1.0 : 0.0); p->play(); });
            players.push_back(std::move(s));
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(players.begin(), players.end(), [](const auto &s) { return s->flowing; }),
                                 20000);
        Capture capture(&m_pulse);
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QTest::qWait(1000);
        const auto samples = capture.stop();
        QVERIFY(std::abs(dominantFrequency(slice(samples, 200, 900)) - 440) < 10);
        QVERIFY(longestSilentGapMs(slice(samples, 200, 900)) < 3);

        for (auto &s : players) {
            QMetaObject::invokeMethod(s->player, [p = s->player] { p->stop(); }, Qt::BlockingQueuedConnection);
            s->thread.quit();
        }
        for (auto &s : players)
            QVERIFY(s->thread.wait(5000));
        QTRY_VERIFY(std::all_of(players.begin(), players.end(), [](const auto &s) { return s->player.isNull(); }));
    }
};

QTEST_GUILESS_MAIN(TestCVPlayer)
#include "tst_cvplayer.moc"
