// The proxy window with real loopback connections: a browser stand-in on one side, an upstream
// proxy stand-in (a QTcpServer of the test) on the other. Slots and counters, "disconnect all" and
// "clear", which requests are logged, what the switches do to the traffic, and the debug traces.
#include "controls.h"
#include "common/registry.h"
#include "common/shell.h"
#include "halvex/filters.h"
#include "halvex/mdiform1.h"
#include "halvex/preproxy.h"
#include "common/tracebox.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <vector>

namespace {

const QString kKey = QStringLiteral("HKLM\\SOFTWARE\\Tessaruno\\");

quint16 freePort() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
    return s.serverPort();
}

// The upstream proxy: accepts every connection and keeps what each one sent.
class Upstream : public QObject {
public:
    Upstream() {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server_.nextPendingConnection()) {
                const size_t k = conns.size();
                conns.push_back(s);
                got.emplace_back();
                connect(s, &QTcpSocket::readyRead, this, [this, s, k] { got[k] += s->readAll(); });
            }
        });
        server_.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return server_.serverPort(); }

    QTcpServer server_;
    std::vector<QTcpSocket *> conns;
    std::vector<QByteArray> got;
};

// A browser: connects to the relay and keeps what it receives.
class Client {
public:
    explicit Client(quint16 port) {
        QObject::connect(&s, &QTcpSocket::readyRead, &s, [this] { got += s.readAll(); });
        s.connectToHost(QHostAddress::LocalHost, port);
    }
    bool closed() const { return s.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket s;
    QByteArray got;
};

// A trace box's text with its line ends as the box shows them.
QString lines(const char *text) {
    return QString::fromLatin1(text).replace("\r\n", "\n");
}

// The proxy window's controls this test drives, found by their names once the window is open.
struct ProxyControls {
    explicit ProxyControls(const halvex::PreProxy *p) : window(p) {}
    const halvex::PreProxy *window;
    QLineEdit *internport = control<QLineEdit>(window, "internport");
    QLineEdit *externproxy = control<QLineEdit>(window, "externproxy");
    QLineEdit *externport = control<QLineEdit>(window, "externport");
    QPushButton *Command1 = control<QPushButton>(window, "Command1");
    QPushButton *Command2 = control<QPushButton>(window, "Command2");
    QPushButton *Command3 = control<QPushButton>(window, "Command3");
    QLabel *sockets = control<QLabel>(window, "sockets");
    QLabel *peak = control<QLabel>(window, "peak");
    QLabel *opennow = control<QLabel>(window, "opennow");
    QCheckBox *cookie = control<QCheckBox>(window, "cookie");
    QCheckBox *blockme = control<QCheckBox>(window, "blockme");
    QCheckBox *sendempty = control<QCheckBox>(window, "sendempty");
    QCheckBox *rpictures = control<QCheckBox>(window, "rpictures");
    QLineEdit *Text2 = control<QLineEdit>(window, "Text2");
    QPushButton *addurl = control<QPushButton>(window, "addurl");
    QListWidget *block = control<QListWidget>(window, "block");
    halvex::UrlList *urls = control<halvex::UrlList>(window, "urls");
    common::TraceBox *Text1 = control<common::TraceBox>(window, "Text1");
    common::TraceBox *interntrace = control<common::TraceBox>(window, "interntrace");
    common::TraceBox *externtrace = control<common::TraceBox>(window, "externtrace");
};

}  // namespace

class RelayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> config_;
    std::unique_ptr<Upstream> upstream_;
    std::unique_ptr<halvex::MDIForm1> main_;
    halvex::PreProxy *p_ = nullptr;
    std::optional<ProxyControls> ui_;
    quint16 port_ = 0;

    // Opens the window, points it at the test's upstream and presses "start".
    void start(bool debug = true) {
        if (!debug) QVERIFY(common::regwrite_sz(kKey + "debug", QStringLiteral("0")));
        main_ = std::make_unique<halvex::MDIForm1>();
        main_->setBindAddress(QStringLiteral("127.0.0.1"));
        main_->show();
        main_->starthttproxyClick();
        p_ = main_->proxyWindow();
        QVERIFY(p_);
        ui_.emplace(p_);
        port_ = freePort();
        ui_->internport->setText(QString::number(port_));
        ui_->externproxy->setText(QStringLiteral("127.0.0.1"));
        ui_->externport->setText(QString::number(upstream_->port()));
        ui_->Command1->click();
        QVERIFY(p_->running());
    }

    // A client that the relay has put into the given slot (the slot must be free); null when it
    // went elsewhere.
    std::unique_ptr<Client> accepted(int slot) {
        if (p_->intern().exists(slot)) return nullptr;
        auto c = std::make_unique<Client>(port_);
        if (!QTest::qWaitFor([&] {
                return p_->intern().exists(slot) && ui_->sockets->text() == QString::number(slot);
            }))
            return nullptr;
        return c;
    }

    // Sends the first chunk of a connection and waits until the upstream has it.
    bool relayFirst(Client &c, const QByteArray &request, const QByteArray &upstreamGets) {
        const size_t k = upstream_->conns.size();
        c.s.write(request);
        return QTest::qWaitFor(
            [&] { return upstream_->got.size() > k && upstream_->got[k] == upstreamGets; });
    }

    void flushTraces() {
        for (common::TraceBox *box : {ui_->Text1, ui_->interntrace, ui_->externtrace}) box->flush();
    }

    // The URL log as it shows once the entries waiting for the next repaint are in.
    int urlCount() {
        p_->showNow();
        return ui_->urls->count();
    }

    QString urlAt(int row) {
        p_->showNow();
        return ui_->urls->text(row);
    }

    void addBlockEntry(const QString &entry) {
        ui_->Text2->setText(entry);
        ui_->addurl->click();
    }

private slots:
    void init() {
        config_ = std::make_unique<QTemporaryDir>();
        QVERIFY(config_->isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_->path()));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config_->path());
        upstream_ = std::make_unique<Upstream>();
        QVERIFY(upstream_->port() != 0);
    }
    void cleanup() {
        ui_.reset();
        main_.reset();
        p_ = nullptr;
        upstream_.reset();
        config_.reset();
    }

    // ---- slots and counters ----

    // "sockets" shows the slot the newest client took (which slot that is, is the relay's rule),
    // not how many are open: a client leaving does not lower it. "Open" shows how many are.
    void socketsShowsTheNewestClientsSlot() {
        start();
        auto c1 = accepted(1);
        QVERIFY(c1);
        auto c2 = accepted(2);
        QVERIFY(c2);
        auto c3 = accepted(3);
        QVERIFY(c3);
        p_->showNow();
        QCOMPARE(ui_->sockets->text(), QStringLiteral("3"));
        QCOMPARE(ui_->opennow->text(), QStringLiteral("3"));

        c2->s.disconnectFromHost();
        QTRY_VERIFY(!p_->intern().exists(2));
        p_->showNow();
        QCOMPARE(ui_->sockets->text(), QStringLiteral("3"));
        QCOMPARE(ui_->opennow->text(), QStringLiteral("2"));
        auto c4 = accepted(2);
        QVERIFY(c4);
        QCOMPARE(ui_->sockets->text(), QStringLiteral("2"));
        p_->showNow();
        QCOMPARE(ui_->opennow->text(), QStringLiteral("3"));
        // Nobody has sent anything, so no upstream connection has completed.
        QCOMPARE(ui_->peak->text(), QStringLiteral("0"));
        QVERIFY(upstream_->conns.empty());
    }

    void peakRisesWhenAnUpstreamConnects() {
        start();
        auto c1 = accepted(1);
        QVERIFY(c1);
        auto c2 = accepted(2);
        QVERIFY(c2);
        auto c3 = accepted(3);
        QVERIFY(c3);
        QCOMPARE(ui_->peak->text(), QStringLiteral("0"));
        QVERIFY(relayFirst(*c3, "hello from 3\r\n", "hello from 3\r\n"));
        QTRY_COMPARE(ui_->peak->text(), QStringLiteral("3"));
        QVERIFY(relayFirst(*c1, "hello from 1\r\n", "hello from 1\r\n"));
        // The labels catch up together: once "sockets" shows the next client, "peak" is current.
        auto c4 = accepted(4);
        QVERIFY(c4);
        QCOMPARE(ui_->peak->text(), QStringLiteral("3"));
        // Released slots do not lower it.
        c3->s.disconnectFromHost();
        QTRY_VERIFY(!p_->intern().exists(3));
        QCOMPARE(ui_->peak->text(), QStringLiteral("3"));
    }

    // Either side going away takes the other with it, and the slot is free afterwards.
    void closingEitherSideFreesTheSlot_data() {
        QTest::addColumn<bool>("upstreamCloses");
        QTest::newRow("upstream closes") << true;
        QTest::newRow("client closes") << false;
    }
    void closingEitherSideFreesTheSlot() {
        QFETCH(bool, upstreamCloses);
        start();
        auto c = accepted(1);
        QVERIFY(c);
        QVERIFY(relayFirst(*c, "ping\r\n", "ping\r\n"));
        QTcpSocket *up = upstream_->conns[0];
        up->write("pong\r\n");
        QTRY_COMPARE(c->got, QByteArray("pong\r\n"));
        if (upstreamCloses)
            up->disconnectFromHost();
        else
            c->s.disconnectFromHost();
        QTRY_VERIFY(c->closed());
        QTRY_COMPARE(up->state(), QAbstractSocket::UnconnectedState);
        QTRY_VERIFY(!p_->intern().exists(1) && !p_->extern_().exists(1));
        auto again = accepted(1);
        QVERIFY(again);
        QVERIFY(relayFirst(*again, "ping again\r\n", "ping again\r\n"));
    }

    void unreachableUpstreamGetsHttpClientsAPage() {
        start();
        // The upstream port is read again for every new connection.
        ui_->externport->setText(QString::number(freePort()));
        auto c = accepted(1);
        QVERIFY(c);
        c->s.write("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n");
        QTRY_VERIFY(c->closed());
        QVERIFY2(c->got.startsWith("HTTP/1.1 502 Bad Gateway\r\n"), c->got.constData());
        QVERIFY(c->got.contains("could not connect to the upstream proxy 127.0.0.1:"));
        QTRY_VERIFY(!p_->intern().exists(1) && !p_->extern_().exists(1));
        // Other traffic is closed without a word.
        auto other = accepted(1);
        QVERIFY(other);
        other->s.write("\x16\x03\x01");
        QTRY_VERIFY(other->closed());
        QCOMPARE(other->got, QByteArray());
        QVERIFY(p_->running());
    }

    // ---- disconnect all, clear ----

    void disconnectAllClosesEverythingAndKeepsTheCounters() {
        start();
        auto c1 = accepted(1);
        QVERIFY(c1);
        auto c2 = accepted(2);
        QVERIFY(c2);
        QVERIFY(relayFirst(*c1, "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n",
                           "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        QTRY_COMPARE(ui_->peak->text(), QStringLiteral("1"));

        ui_->Command2->click();
        QVERIFY(ui_->Command1->isEnabled());
        QVERIFY(!ui_->Command2->isEnabled());
        QVERIFY(!p_->running());
        QTRY_VERIFY(c1->closed() && c2->closed());
        QTRY_COMPARE(upstream_->conns[0]->state(), QAbstractSocket::UnconnectedState);
        // The labels repaint at most ten times a second: give a reset, if any, the time to show.
        QTest::qWait(250);
        QCOMPARE(ui_->sockets->text(), QStringLiteral("2"));
        QCOMPARE(ui_->peak->text(), QStringLiteral("1"));
        QCOMPARE(urlCount(), 1);

        Client late(port_);
        QTRY_VERIFY(late.closed());
        QCOMPARE(late.s.error(), QAbstractSocket::ConnectionRefusedError);

        // Started again, the slots are all free.
        ui_->Command1->click();
        QVERIFY(p_->running());
        auto c3 = accepted(1);
        QVERIFY(c3);
        QCOMPARE(ui_->sockets->text(), QStringLiteral("1"));
        QVERIFY(relayFirst(*c3, "x\r\n", "x\r\n"));
    }

    void clearEmptiesOnlyTheTraces() {
        start();
        auto c = accepted(1);
        QVERIFY(c);
        QVERIFY(relayFirst(*c, "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n",
                           "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        upstream_->conns[0]->write("HTTP/1.1 200 OK\r\n\r\n");
        QTRY_COMPARE(c->got, QByteArray("HTTP/1.1 200 OK\r\n\r\n"));
        c->s.write("GET http://example.test/more HTTP/1.1\r\nHost: example.test\r\n\r\n");
        QTRY_COMPARE(upstream_->got[0], QByteArray("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n"
                                                   "GET http://example.test/more HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        QTRY_VERIFY(!ui_->Text1->toPlainText().isEmpty() &&
                    !ui_->interntrace->toPlainText().isEmpty() &&
                    !ui_->externtrace->toPlainText().isEmpty());

        ui_->Command3->click();
        flushTraces();
        QCOMPARE(ui_->Text1->toPlainText(), QString());
        QCOMPARE(ui_->interntrace->toPlainText(), QString());
        QCOMPARE(ui_->externtrace->toPlainText(), QString());
        QCOMPARE(urlCount(), 2);
        QCOMPARE(ui_->sockets->text(), QStringLiteral("1"));
        QTRY_COMPARE(ui_->peak->text(), QStringLiteral("1"));
        // The relay goes on, and so do the traces.
        c->s.write("after");
        QTRY_VERIFY(ui_->interntrace->toPlainText().contains(QStringLiteral("1: after")));
    }

    // ---- which requests are logged ----

    void everyRequestIsLoggedWhateverItsMethod_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("upstreamGets");  // empty: the request as it came
        QTest::addColumn<QString>("logged");  // empty: not logged
        QTest::newRow("proxy-form GET")
            << QByteArray("GET http://example.test/page?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n")
            << QByteArray() << "127.0.0.1: http://example.test/page?q=1";
        // Written on in its one form: the host as the rules compare it, and the Host it names.
        QTest::newRow("scheme in capitals")
            << QByteArray("GET HTTP://Example.test/ HTTP/1.0\r\n\r\n")
            << QByteArray("GET http://example.test/ HTTP/1.0\r\nHost: example.test\r\n\r\n")
            << "127.0.0.1: HTTP://Example.test/";
        QTest::newRow("path only")
            << QByteArray(
                   "GET /page HTTP/1.1\r\nHost: example.test\r\nReferer: http://a.test/\r\n\r\n")
            << QByteArray() << "127.0.0.1: /page";
        QTest::newRow("CONNECT")
            << QByteArray("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n")
            << QByteArray() << "127.0.0.1: CONNECT example.test:443";
        // What a lenient server takes for a request is one: logged, and sent on in its one form.
        QTest::newRow("lower-case method")
            << QByteArray("get http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n")
            << QByteArray("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n")
            << "127.0.0.1: http://example.test/";
        QTest::newRow("POST") << QByteArray("POST http://example.test/form HTTP/1.1\r\nHost: example.test\r\n\r\n")
                              << QByteArray() << "127.0.0.1: http://example.test/form";
        QTest::newRow("not HTTP") << QByteArray("EHLO client.test\r\n") << QByteArray() << "";

    }
    void everyRequestIsLoggedWhateverItsMethod() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, upstreamGets);
        QFETCH(QString, logged);
        start();
        auto c = accepted(1);
        QVERIFY(c);
        // Nothing here carries "Accept: */*".
        QVERIFY(relayFirst(*c, request, upstreamGets.isEmpty() ? request : upstreamGets));
        if (logged.isEmpty()) {
            QCOMPARE(urlCount(), 0);
        } else {
            QCOMPARE(urlCount(), 1);
            QCOMPARE(urlAt(0), logged);
        }
        upstream_->conns[0]->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // An HTTP/1.0 client that did not ask to keep its connection hears that it ends.
        const QByteArray close = request.contains(" HTTP/1.0\r\n") ? "Connection: close\r\n" : "";
        QTRY_COMPARE(c->got, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "\r\nok");
    }

    void laterRequestsOnAKeptConnectionAreLoggedAndFiltered() {
        start();
        auto c = accepted(1);
        QVERIFY(c);
        const QByteArray first = "GET http://example.test/one HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";
        QVERIFY(relayFirst(*c, first,
                           "GET http://example.test/one HTTP/1.1\r\nHost: example.test\r\nAccept: bla/bla\r\n\r\n"));
        upstream_->conns[0]->write("HTTP/1.1 204 No Content\r\n\r\n");
        QTRY_COMPARE(c->got, QByteArray("HTTP/1.1 204 No Content\r\n\r\n"));

        c->s.write("GET http://example.test/two HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n");
        QTRY_COMPARE(urlCount(), 2);
        QCOMPARE(urlAt(1), QStringLiteral("127.0.0.1: http://example.test/two"));
        QTRY_VERIFY(upstream_->got[0].endsWith(
            "GET http://example.test/two HTTP/1.1\r\nHost: example.test\r\nAccept: bla/bla\r\n\r\n"));
        // Still one upstream connection.
        QCOMPARE(upstream_->conns.size(), size_t(1));

        // A later chunk that does not start a request is what a lenient server could take for
        // one: refused, and nothing of it goes on.
        c->s.write("body GET http://example.test/three x\r\n");
        // Once the answer to the request before it is through.
        upstream_->conns[0]->write("HTTP/1.1 204 No Content\r\n\r\n");
        QTRY_VERIFY(c->got.contains("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 400 Bad Request"));
        QTRY_VERIFY(c->closed());
        QVERIFY(!upstream_->got[0].contains("body GET"));
        QCOMPARE(urlCount(), 2);
    }

    // ---- what the switches do to the traffic ----

    void requestFilterFollowsTheSwitches_data() {
        QTest::addColumn<bool>("cookie");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("upstreamGets");
        const QByteArray req =
            "GET http://shop.test/ HTTP/1.1\r\nAccept: */*\r\nCookie: id=42; s=x\r\nHost: "
            "shop.test\r\n\r\n";
        QTest::newRow("cookies kept") << false << req
                                      << QByteArray(
                                             "GET http://shop.test/ HTTP/1.1\r\nAccept: bla/bla\r\n"
                                             "Cookie: id=42; s=x\r\nHost: shop.test\r\n\r\n");
        QTest::newRow("cookies replaced")
            << true << req
            << QByteArray(
                   "GET http://shop.test/ HTTP/1.1\r\nAccept: bla/bla\r\n"
                   "Cookie: tessaruno\r\nHost: shop.test\r\n\r\n");
    }
    void requestFilterFollowsTheSwitches() {
        QFETCH(bool, cookie);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, upstreamGets);
        start();
        if (cookie) ui_->cookie->click();
        auto c = accepted(1);
        QVERIFY(c);
        QVERIFY(relayFirst(*c, request, upstreamGets));
    }

    void blockedRequestDropsTheConnection() {
        start();
        ui_->blockme->click();
        addBlockEntry(QStringLiteral("ads.example.test"));
        QCOMPARE(ui_->block->count(), 1);
        auto c = accepted(1);
        QVERIFY(c);
        c->s.write(
            "GET http://ADS.Example.test/banner.gif HTTP/1.1\r\nHost: ads.example.test\r\n\r\n");
        QTRY_VERIFY(c->closed());
        QCOMPARE(c->got, QByteArray());
        QTRY_VERIFY(!p_->intern().exists(1) && !p_->extern_().exists(1));
        QCOMPARE(urlCount(), 1);
        QCOMPARE(urlAt(0), QStringLiteral("127.0.0.1: http://ADS.Example.test/banner.gif"));
        // Judged before any upstream connection: none is opened.
        QTest::qWait(100);
        QCOMPARE(ui_->peak->text(), QStringLiteral("0"));
        QVERIFY(upstream_->conns.empty());

        // Unticked, the same request passes.
        ui_->blockme->click();
        auto again = accepted(1);
        QVERIFY(again);
        QVERIFY(relayFirst(*again, "GET http://ads.example.test/ HTTP/1.1\r\nHost: ads.example.test\r\n\r\n",
                           "GET http://ads.example.test/ HTTP/1.1\r\nHost: ads.example.test\r\n\r\n"));
    }

    // The switches and the list are read for each request: ticked while a connection is kept open,
    // they drop it at its next request.
    void blockedLaterRequestDropsTheConnection() {
        start();
        auto c = accepted(1);
        QVERIFY(c);
        const QByteArray first = "GET http://news.test/ HTTP/1.1\r\nHost: news.test\r\n\r\n";
        QVERIFY(relayFirst(*c, first, first));
        upstream_->conns[0]->write("HTTP/1.1 204 No Content\r\n\r\n");
        QTRY_COMPARE(c->got, QByteArray("HTTP/1.1 204 No Content\r\n\r\n"));

        ui_->blockme->click();
        addBlockEntry(QStringLiteral("ads.test"));
        c->s.write("GET http://ads.test/x HTTP/1.1\r\nHost: ads.test\r\n\r\n");
        QTRY_VERIFY(c->closed());
        QTRY_COMPARE(upstream_->conns[0]->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(upstream_->got[0], first);
        QCOMPARE(urlCount(), 2);
        QTRY_VERIFY(!p_->intern().exists(1) && !p_->extern_().exists(1));
    }

    void responseFilterFollowsTheSwitches_data() {
        QTest::addColumn<bool>("sendempty");
        QTest::addColumn<bool>("rpictures");
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<int>("canned");  // halvex::Canned

        const QByteArray html =
            "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=utf-8\r\nContent-Length: 37\r\n\r\n"
            "<a href=\"http://Tracker.test/x\">x</a>";
        const QByteArray png =
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\n\r\n"
            "\x89PNG";
        const auto none = int(halvex::Canned::none);
        const auto page = int(halvex::Canned::page);
        const auto picture = int(halvex::Canned::picture);
        QTest::newRow("page mentions an entry") << true << false << html << page;
        QTest::newRow("page switch off") << false << false << html << none;
        QTest::newRow("page without the entry")
            << true << false
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 11\r\n\r\n"
                          "<p>fine</p>")
            << none;
        QTest::newRow("picture") << false << true << png << picture;
        QTest::newRow("picture switch off") << true << false << png << none;
        QTest::newRow("both switches, picture wins")
            << true << true
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: image/x-text/html\r\n\r\ntracker.test")
            << picture;
    }
    void responseFilterFollowsTheSwitches() {
        QFETCH(bool, sendempty);
        QFETCH(bool, rpictures);
        QFETCH(QByteArray, response);
        QFETCH(int, canned);
        start();
        addBlockEntry(QStringLiteral("tracker.test"));
        if (sendempty) ui_->sendempty->click();
        if (rpictures) ui_->rpictures->click();
        auto c = accepted(1);
        QVERIFY(c);
        QVERIFY(relayFirst(*c, "GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n",
                           "GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n"));
        upstream_->conns[0]->write(response);
        if (canned == int(halvex::Canned::none)) {
            QTRY_COMPARE(c->got, response);
            QVERIFY(!c->closed());
            QVERIFY(p_->intern().exists(1));
        } else {
            const std::string_view text = halvex::cannedtext(halvex::Canned(canned));
            // The canned reply stands for the whole response: it is written out, then the
            // connection ends.
            QTRY_VERIFY(c->closed());
            QCOMPARE(c->got, QByteArray(text.data(), qsizetype(text.size())));
            QTRY_VERIFY(!p_->intern().exists(1));
        }
    }

    void untickedSwitchesStopFiltering() {
        start();
        addBlockEntry(QStringLiteral("tracker.test"));
        ui_->sendempty->click();
        ui_->rpictures->click();
        ui_->sendempty->click();
        ui_->rpictures->click();
        auto c = accepted(1);
        QVERIFY(c);
        QVERIFY(relayFirst(*c, "GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n",
                           "GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n"));
        const QByteArray r = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n\r\ntracker.test";
        upstream_->conns[0]->write(r);
        QTRY_COMPARE(c->got, r);
    }

    // ---- debug traces ----

    void debugModeTracesBothDirections() {
        start();
        auto c = accepted(1);
        QVERIFY(c);
        const QByteArray request =
            "GET http://example.test/t HTTP/1.1\r\nHost: example.test\r\n"
            "Proxy-Authorization: Basic c2VjcmV0\r\n\r\n";
        QVERIFY(relayFirst(*c, request, request));
        upstream_->conns[0]->write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello\x1b[2J");
        QTRY_COMPARE(c->got, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello\x1b[2J"));
        c->s.write("GET http://bob:pw@example.test/u HTTP/1.1\r\nHost: example.test\r\n"
                   "Authorization: Basic c2VjcmV0\r\n\r\n");
        QTRY_VERIFY(upstream_->got[0].endsWith("Authorization: Basic c2VjcmV0\r\n\r\n"));

        // The first chunk goes to the request log, not to the client-to-upstream trace; neither
        // shows credentials, which still reach the upstream.
        QTRY_VERIFY(ui_->Text1->toPlainText().contains(
            lines("GET http://example.test/t HTTP/1.1\r\nHost: example.test\r\n"
                  "Proxy-Authorization:***\r\n")));
        QTRY_VERIFY2(
            ui_->interntrace->toPlainText().contains(
                lines("--- start sending extern ---\r\n1: GET http://bob:***@example.test/u HTTP/1.1\r\n"
                      "Host: example.test\r\nAuthorization:***\r\n\r\n\r\n--- end send extern ---")),
            qPrintable(ui_->interntrace->toPlainText()));
        // The first request went to the request log, not to the client-to-upstream trace; and a
        // password in an address shows in neither.
        QVERIFY(!ui_->interntrace->toPlainText().contains(QStringLiteral("/t HTTP")));
        QVERIFY(!ui_->interntrace->toPlainText().contains(QStringLiteral(":pw@")));
        QVERIFY(!ui_->interntrace->toPlainText().contains(QStringLiteral("c2VjcmV0")));
        QVERIFY(!ui_->Text1->toPlainText().contains(QStringLiteral("c2VjcmV0")));
        // Control bytes from the wire are shown escaped.
        QTRY_VERIFY2(
            ui_->externtrace->toPlainText().contains(
                lines("--- start sending to intern ---\r\n1: HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello\\x1b[2J"
                      "\r\n--- end sending to intern ---")),
            qPrintable(ui_->externtrace->toPlainText()));
    }

    void normalModeWritesNoTraces() {
        start(false);
        QVERIFY(!p_->debugMode());
        auto c = accepted(1);
        QVERIFY(c);
        const QByteArray request = "GET http://example.test/t HTTP/1.1\r\nHost: example.test\r\n\r\n";
        QVERIFY(relayFirst(*c, request, request));
        upstream_->conns[0]->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        QTRY_COMPARE(c->got, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
        c->s.write("GET http://example.test/u HTTP/1.1\r\nHost: example.test\r\n\r\n");
        QTRY_VERIFY(upstream_->got[0].endsWith("/u HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        flushTraces();
        QCOMPARE(ui_->Text1->toPlainText(), QString());
        QCOMPARE(ui_->interntrace->toPlainText(), QString());
        QCOMPARE(ui_->externtrace->toPlainText(), QString());
        // The URL log is kept in either mode.
        QCOMPARE(urlCount(), 2);
    }

    // Entries show at the next repaint, in order, and only the newest are kept, whether the
    // oldest are still waiting or already shown.
    void urlLogKeepsTheNewestEntries() {
        halvex::UrlList list(3);
        auto shown = [&] {
            QStringList out;
            for (int i = 0; i < list.count(); ++i) out << list.text(i);
            return out;
        };
        list.append("a");
        list.append("b");
        QCOMPARE(list.count(), 0);
        list.flush();
        QCOMPARE(shown(), QStringList({"a", "b"}));
        for (const char *e : {"c", "d", "e", "f"}) list.append(e);
        list.flush();
        QCOMPARE(shown(), QStringList({"d", "e", "f"}));
        list.append("g");
        list.flush();
        QCOMPARE(shown(), QStringList({"e", "f", "g"}));
        QCOMPARE(list.text(3), QString());
        // What the view draws and what a double-click reports follow the same rows.
        QCOMPARE(list.model()->index(0, 0).data().toString(), QStringLiteral("e"));
        QString clicked;
        connect(&list, &halvex::UrlList::entryDoubleClicked, [&](const QString &e) { clicked = e; });
        emit list.doubleClicked(list.model()->index(2, 0));
        QCOMPARE(clicked, QStringLiteral("g"));
    }
};

QTEST_MAIN(RelayTest)
#include "halvex_relay.moc"
