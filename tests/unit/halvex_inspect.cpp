// halvex's rules for a slot as transcripts: the client's and the server's bytes in, with the
// chunk boundaries that matter, and what goes to either side out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/filters.h"
#include "halvex/inspect.h"
#include "halvex/proxyconst.h"

using namespace halvex;

TEST(EscapeControls, Cases) {
    const std::string text = std::string("a\r\n\tb\x01\x7f\xe9 ~\\", 11);
    EXPECT_EQ(escapecontrols(text), "a\\r\\n\\tb\\x01\\x7f\xe9 ~\\");
    EXPECT_EQ(escapecontrols(text, {.keephigh = false}), "a\\r\\n\\tb\\x01\\x7f\\xe9 ~\\");
    EXPECT_EQ(escapecontrols(text, {.keeplineends = true}), "a\r\n\\tb\\x01\\x7f\xe9 ~\\");
    EXPECT_EQ(escapecontrols(std::string(1, '\0')), "\\x00");
    // The bytes at the edges of each class.
    EXPECT_EQ(escapecontrols("\x1f\x20\x7e\x80\xff", {.keephigh = false, .keeplineends = true}),
              "\\x1f ~\\x80\\xff");
    EXPECT_EQ(escapecontrols("\x1f\x20\x7e\x80\xff\r"), "\\x1f ~\x80\xff\\r");
}

namespace {

using V = std::vector<std::string>;
using K = common::RelayEvent;
constexpr auto kClient = common::Side::client;
constexpr auto kServer = common::Side::server;

// The actions of one event as short lines: "C: ..." sent to the client, "S: ..." to the server,
// "connect host:port", "hold" (the client paused by the rules), "release". Sends in a row to one
// side are one line: the shell writes them at once.
V sent(const common::RelayActions &actions, bool flow = false) {
    V out;
    const common::RelayAction *last = nullptr;
    for (const auto &a : actions) {
        if (a.kind == common::RelayAction::send) {
            if (last && last->kind == a.kind && last->side == a.side) out.back() += a.bytes;
            else out.push_back((a.side == common::Side::client ? "C: " : "S: ") + std::string(a.bytes));
        }
        last = &a;
        if (a.kind == common::RelayAction::connect)
            out.push_back("connect " + std::string(a.bytes) + ":" + std::to_string(a.n));
        if (a.kind == common::RelayAction::release) out.push_back("release");
        if (flow && a.kind == common::RelayAction::pause && a.side == common::Side::client) out.push_back("hold");
        if (flow && a.kind == common::RelayAction::resume && a.side == common::Side::client) out.push_back("resume");
    }
    return out;
}

// One slot of halvex's relay, upstream proxy "proxy.test:3128" unless made direct.
struct Slot {
    ProxySettings settings;
    V logged;
    // The log's lines: "METHOD target outcome status client-bytes server-bytes ms", a reason
    // after them when there is one.
    V told;
    common::Millis clock = 1000;
    bool flow = false;  // "hold" and "resume" of the client shown too
    Inspection rules{settings, 3};
    common::RelayLimits limits;
    common::RelaySlot slot{rules, limits};

    explicit Slot(bool direct = false) {
        if (!direct) {
            settings.upstreamHost = "proxy.test";
            settings.upstreamPort = 3128;
        }
        settings.logurl = [this](int i, std::string_view target) {
            logged.push_back(std::to_string(i) + " " + std::string(target));
        };
        settings.logrequest = [this](int i, const RequestRecord &r) {
            EXPECT_EQ(i, 3);
            std::string line = r.method + " " + r.target + " " + r.outcome + " " +
                               std::to_string(r.status) + " " + std::to_string(r.fromClient) +
                               " " + std::to_string(r.fromServer) + " " +
                               std::to_string(clock - r.begun);
            if (!r.reason.empty()) line += " (" + r.reason + ")";
            told.push_back(line);
        };
        settings.clock = [this] { return clock; };
        ev(K::accepted);
    }
    V ev(K::Kind kind, common::Side side = kClient, std::string_view bytes = {}) {
        common::RelayEvent e;
        e.kind = kind;
        e.side = side;
        e.bytes = bytes;
        e.room = 1 << 20;
        return sent(slot.step(e), flow);
    }
    V client(std::string_view b) { return ev(K::data, kClient, b); }
    V server(std::string_view b) { return ev(K::data, kServer, b); }
    V connected() { return ev(K::connected, kServer); }
    // Every chunk, joined: what one side got over several events.
    std::string both(const std::vector<V> &events, const char *prefix) {
        std::string out;
        for (const V &each : events)
            for (const std::string &l : each)
                if (l.rfind(prefix, 0) == 0) out += l.substr(3);
        return out;
    }
    // "Block (send empty)" with the entry ads.test, the requests sent and the upstream there.
    void blockpages(const std::string &requests) {
        settings.sendempty = true;
        settings.block = {"ads.test"};
        client(requests);
        connected();
    }
};

const std::string kHead = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\n\r\n";
const std::string kFiltered =
    "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nAccept: bla/bla\r\n\r\n";

std::string response(std::string_view type, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace

// ---- requests ---------------------------------------------------------------------------------------

TEST(Inspection, EveryMethodIsInspectedHoweverTheHeadIsCut) {
    for (const char *method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        const std::string head = std::string(method) +
                                 " http://blocked.test/x HTTP/1.1\r\nHost: blocked.test\r\n"
                                 "Content-Length: 0\r\n\r\n";
        for (std::size_t cut = 1; cut < head.size(); ++cut) {
            SCOPED_TRACE(std::string(method) + " cut at " + std::to_string(cut));
            Slot s;
            s.settings.blockme = true;
            s.settings.block = {"BLOCKED.test"};
            // Nothing goes anywhere before the head is whole.
            EXPECT_EQ(s.client(head.substr(0, cut)), V());
            EXPECT_TRUE(s.logged.empty());
            // Block (disconnect): the connection goes without a word, and no upstream is opened.
            EXPECT_EQ(s.client(head.substr(cut)), V({"release"}));
            EXPECT_EQ(s.logged, V({"3 http://blocked.test/x"}));
        }
    }
}

TEST(Inspection, ASilentClientHoldsNoStateAndItsEndTellsNothing) {
    Slot s;
    EXPECT_EQ(s.rules.target(), "");
    EXPECT_FALSE(s.rules.plainTunnel() || s.rules.clientNamesServer() || s.rules.inspecting() ||
                 s.rules.otherProtocol());
    EXPECT_EQ(s.rules.failure(common::Failure::silent, {}), "");
    s.rules.failed(kClient, "reset by peer");
    s.rules.finish();
    EXPECT_TRUE(s.told.empty() && s.logged.empty());
    EXPECT_FALSE(s.rules.hasState());
    // The mode is the window's when the client first speaks.
    s.settings.upstreamHost.clear();
    EXPECT_EQ(s.client(kHead), V({"connect a.test:80"}));
    EXPECT_TRUE(s.rules.hasState() && s.rules.clientNamesServer());
}

TEST(Inspection, HeadCutAtEveryByteGoesUpstreamWholeAndFiltered) {
    for (std::size_t cut = 1; cut < kHead.size(); ++cut) {
        SCOPED_TRACE(cut);
        Slot s;
        EXPECT_EQ(s.client(kHead.substr(0, cut)), V());
        EXPECT_EQ(s.client(kHead.substr(cut)), V({"connect proxy.test:3128"}));
        EXPECT_EQ(s.connected(), V({"S: " + kFiltered}));
        EXPECT_EQ(s.logged, V({"3 http://a.test/"}));
    }
}

TEST(Inspection, PipelinedAndKeptAliveRequestsAreEachInspected) {
    Slot s;
    s.settings.blockme = true;
    s.settings.block = {"bad.test"};
    s.client(kHead + kHead);
    EXPECT_EQ(s.connected(), V({"S: " + kFiltered + kFiltered}));
    EXPECT_EQ(s.logged, V({"3 http://a.test/", "3 http://a.test/"}));
    // A kept-alive request cut in two, then a blocked one.
    EXPECT_EQ(s.client("GET http://a.test/2 HTTP/1.1\r\nHost: a.test\r\nCoo"), V());
    EXPECT_EQ(s.client("kie: x\r\n\r\nGET http://bad.test/ HTTP/1.1\r\n\r\n"),
              V({"S: GET http://a.test/2 HTTP/1.1\r\nHost: a.test\r\nCookie: x\r\n\r\n"}));
    EXPECT_EQ(s.logged.back(), "3 http://bad.test/");
    // The answers to the three requests before the blocked one still reach the client, each
    // logged as it went; then the connection goes, without a word for the blocked one.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(s.client("GET http://a.test/more HTTP/1.1\r\n\r\n"), V());  // read no more
    EXPECT_EQ(s.server(ok + ok), V({"C: " + ok + ok}));
    EXPECT_EQ(s.server(ok), V({"C: " + ok, "release"}));
    ASSERT_EQ(s.told.size(), 4u);
    EXPECT_NE(s.told[0].find(" passed 200 "), std::string::npos);
    EXPECT_NE(s.told[2].find("http://a.test/2 passed 200 "), std::string::npos);
    EXPECT_NE(s.told[3].find("http://bad.test/ blocked 0 "), std::string::npos);
}

TEST(Inspection, ABlockedHostIsBlockedHoweverItIsWritten) {
    for (const char *ask : {"CONNECT blocked.example.:443 HTTP/1.1\r\n\r\n",
                            "CONNECT www.blocked.example.:443 HTTP/1.1\r\n\r\n",
                            "CONNECT [::ffff:127.0.0.9]:8080 HTTP/1.1\r\n\r\n",
                            "GET http://[::ffff:7f00:9]:8080/ HTTP/1.1\r\n\r\n",
                            "GET http://WWW.Blocked.Example.:80/ HTTP/1.1\r\n\r\n"}) {
        for (bool direct : {false, true}) {
            SCOPED_TRACE(std::string(ask) + (direct ? " direct" : " upstream"));
            Slot s(direct);
            s.settings.blockme = true;
            s.settings.block = {"blocked.example", "127.0.0.9"};
            const V out = s.client(ask);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), "release");
            EXPECT_NE(out.front().rfind("connect ", 0), 0u);
            ASSERT_EQ(s.told.size(), 1u);
            EXPECT_NE(s.told[0].find(" blocked "), std::string::npos);
        }
    }
}

TEST(Inspection, APipelineHasABoundAndTheClientWaitsForAnswersPastIt) {
    Slot s;
    s.settings.maxPipelined = 3;
    s.client(kHead);
    s.connected();
    s.flow = true;
    // Two more go on; the fourth and fifth wait, and the client is read no further.
    EXPECT_EQ(s.client(kHead + kHead + kHead + kHead), V({"S: " + kFiltered + kFiltered, "hold"}));
    EXPECT_EQ(s.logged.size(), 3u);
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // One answer: one waiting request goes on behind it; the next still waits.
    EXPECT_EQ(s.server(ok), V({"C: " + ok, "S: " + kFiltered}));
    // Two more: the last one goes on, and the client is read again.
    EXPECT_EQ(s.server(ok + ok), V({"C: " + ok + ok, "S: " + kFiltered, "resume"}));
    EXPECT_EQ(s.logged.size(), 5u);
    EXPECT_EQ(s.server(ok + ok + ok), V({"C: " + ok + ok + ok}));
    EXPECT_EQ(s.told.size(), 5u);
}

TEST(Inspection, ARefusedRequestOfAPipelineWaitsForTheAnswersBeforeIt) {
    Slot s;
    s.settings.blockme = true;
    s.settings.block = {"bad.test"};
    s.client(kHead);
    s.connected();
    // A CONNECT to a blocked host behind a request still unanswered: its 403 page comes after
    // that answer, not in its place.
    EXPECT_EQ(s.client("CONNECT bad.test:443 HTTP/1.1\r\n\r\n"), V());
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const V out = s.server(ok);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(0, 3 + ok.size()), "C: " + ok);
    EXPECT_NE(out[0].find("HTTP/1.1 403 Forbidden"), std::string::npos);
    EXPECT_EQ(out[1], "release");
    ASSERT_EQ(s.told.size(), 2u);
    EXPECT_NE(s.told[0].find("GET http://a.test/ passed 200 "), std::string::npos);
    EXPECT_NE(s.told[1].find("CONNECT bad.test:443 blocked 403 "), std::string::npos);

    // The server ends before its answer: the page goes all the same, after what came.
    Slot cut;
    cut.settings.blockme = true;
    cut.settings.block = {"bad.test"};
    cut.client(kHead);
    cut.connected();
    cut.client("GET http://a.test/ HTTP/1.1\r\nX-Long: " + std::string(kMaxHead, 'x'));
    const V end = cut.ev(K::ended, kServer);
    ASSERT_EQ(end.size(), 2u);
    EXPECT_NE(end[0].find("431 Request Header Fields Too Large"), std::string::npos);
    EXPECT_EQ(end[1], "release");
}

TEST(Inspection, BodiesPassUnjudgedAndTheRequestAfterThemIsInspected) {
    Slot s;
    s.settings.blockme = true;
    s.settings.block = {"bad.test"};
    const std::string post = "POST http://a.test/form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 30\r\n\r\n";
    const std::string body = "text that mentions bad.test!!!";
    ASSERT_EQ(body.size(), 30u);
    s.client(post + body.substr(0, 10));
    EXPECT_EQ(s.connected(), V({"S: " + post + body.substr(0, 10)}));
    EXPECT_EQ(s.client(body.substr(10)), V({"S: " + body.substr(10)}));
    // Chunks: sizes, data mentioning an entry, a trailer.
    const std::string chunked = "PUT http://a.test/up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "8\r\nbad.test\r\n0\r\nX-Sum: 1\r\n\r\n";
    EXPECT_EQ(s.client(chunked + chunks.substr(0, 5)), V({"S: " + chunked + chunks.substr(0, 5)}));
    EXPECT_EQ(s.client(chunks.substr(5)), V({"S: " + chunks.substr(5)}));
    // The next head is a request again: blocked, once the two before it are answered.
    EXPECT_EQ(s.client("GET http://bad.test/ HTTP/1.1\r\n\r\n"), V());
    const std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_EQ(s.server(ok + ok), V({"C: " + ok + ok, "release"}));
}

TEST(Inspection, HeadOfMoreThan64KiBIsRefused) {
    const std::string start = "GET http://a.test/ HTTP/1.1\r\nX-Long: ";
    const std::string end = "\r\n\r\n";
    const std::string fits = start + std::string(kMaxHead - start.size() - end.size(), 'x') + end;
    ASSERT_EQ(fits.size(), kMaxHead);
    Slot ok;
    EXPECT_EQ(ok.client(fits.substr(0, 40000)), V());
    EXPECT_EQ(ok.client(fits.substr(40000)), V({"connect proxy.test:3128"}));

    const std::string over = start + std::string(kMaxHead - start.size() - end.size() + 1, 'x') + end;
    Slot s;
    EXPECT_EQ(s.client(over.substr(0, 40000)), V());
    const V out = s.client(over.substr(40000));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(0, 44), "C: HTTP/1.1 431 Request Header Fields Too La");
    EXPECT_EQ(out[1], "release");
}

TEST(Inspection, EveryCookieLineInAnyCaseIsReplaced) {
    Slot s;
    s.settings.cookie = true;
    s.settings.cookiemarker = "tessaruno";
    s.client("GET http://a.test/ HTTP/1.1\r\nCookie: a=1\r\nHost: a.test\r\ncookie: b=2\r\n"
             "COOKIE:c=3\r\nX-Cookie: d\r\n\r\n");
    EXPECT_EQ(s.connected(), V({"S: GET http://a.test/ HTTP/1.1\r\nCookie: tessaruno\r\nHost: a.test\r\n"
                                "Cookie: tessaruno\r\nCookie: tessaruno\r\nX-Cookie: d\r\n\r\n"}));
}

TEST(Inspection, OtherProtocolsGoUpstreamAtOnceAndUnchangedAndAreLoggedOnce) {
    for (const std::string &first : {std::string("\x16\x03\x01\x02\x00", 5), std::string("SSH-2.0-x\r\n"),
                                    std::string("HELO mail.test\r\n"), std::string("x"),
                                    std::string("GETX http://a.test/\r\n")}) {
        SCOPED_TRACE(first);
        Slot s;
        EXPECT_EQ(s.client(first), V({"connect proxy.test:3128"}));
        EXPECT_EQ(s.connected(), V({"S: " + first}));
        // From then on the bytes pass as they are, whatever they look like.
        EXPECT_EQ(s.client("GET http://a.test/ HTTP/1.1\r\n\r\n"), V({"S: GET http://a.test/ HTTP/1.1\r\n\r\n"}));
        EXPECT_EQ(s.server("HTTP/1.1 200 OK\r\n"), V({"C: HTTP/1.1 200 OK\r\n"}));
        EXPECT_TRUE(s.logged.empty());
        s.rules.finish();
        const std::string sent = std::to_string(first.size() + 31);
        EXPECT_EQ(s.logged, V({"3 other protocol, " + sent + " bytes"}));
        ASSERT_EQ(s.told.size(), 1u);
        EXPECT_EQ(s.told[0].rfind("- - passed 0 " + sent + " 17 ", 0), 0u) << s.told[0];
    }
    // Its first bytes are checked against the block list, an entry cut between chunks too: a TLS
    // hello names its host.
    Slot blocked;
    blocked.settings.blockme = true;
    blocked.settings.block = {"ads.example"};
    EXPECT_EQ(blocked.client(std::string("\x16\x03\x01\x00\x30\x01", 6) + " server name: ads.ex"),
              V({"connect proxy.test:3128"}));
    blocked.connected();
    EXPECT_EQ(blocked.client("ample and more"), V({"release"}));
    blocked.rules.finish();
    ASSERT_EQ(blocked.told.size(), 1u);
    EXPECT_NE(blocked.told[0].find(" blocked "), std::string::npos);
}

TEST(Inspection, WhatLenientServersTakeForARequestIsOneAndGoesOnInItsOneForm) {
    const std::string want = "GET http://127.0.0.9/b HTTP/1.1\r\nHost: 127.0.0.9\r\n\r\n";
    for (const std::string &loose : {std::string("get http://127.0.0.9/b HTTP/1.1\r\n\r\n"),
                                    std::string("GET  http://127.0.0.9/b HTTP/1.1\r\n\r\n"),
                                    std::string("\r\nGET http://127.0.0.9/b HTTP/1.1\r\n\r\n"),
                                    std::string("GET http://127.0.0.9/b http/1.1\r\n\r\n"),
                                    std::string("GET\thttp://127.0.0.9/b\tHTTP/1.1\n\n"),
                                    std::string("GET http://2130706441/b HTTP/1.1\r\n\r\n")}) {
        SCOPED_TRACE(loose);
        Slot s;
        EXPECT_EQ(s.client(loose), V({"connect proxy.test:3128"}));
        EXPECT_EQ(s.connected(), V({"S: " + want}));
        ASSERT_EQ(s.logged.size(), 1u);
        // And a blocked host is blocked however the request line was written.
        Slot b;
        b.settings.blockme = true;
        b.settings.block = {"127.0.0.9"};
        EXPECT_EQ(b.client(loose), V({"release"}));
    }
    Slot c;
    c.settings.blockme = true;
    c.settings.block = {"127.0.0.9"};
    const V out = c.client("CONNECT  127.0.0.9:443 HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "release");
}

TEST(Inspection, AHeadOrFramingTwoPeersCouldReadTwoWaysIsRefusedAndNothingPassesRaw) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "upstream");
        for (const std::string &bad : {std::string("POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n"),
                                       std::string("GET http://a.test/ HTTP/1.1\r\nX: a\rb\r\n\r\n"),
                                       std::string("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n")}) {
            Slot s(direct);
            const V out = s.client(bad);
            ASSERT_EQ(out.size(), 2u) << bad;
            EXPECT_EQ(out[0].rfind("C: HTTP/1.1 400 Bad Request", 0), 0u) << bad;
            EXPECT_EQ(out[1], "release");
        }
        // A malformed chunk: what came before it has gone, nothing after it goes.
        Slot s(direct);
        s.client("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n");
        s.connected();
        const V out = s.client("zz\r\nGET http://blocked.test/ HTTP/1.1\r\n\r\n");
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].rfind("C: HTTP/1.1 400 Bad Request", 0), 0u);
        EXPECT_EQ(out[1], "release");
    }
    // A response whose framing breaks ends that response with a word in the log.
    Slot r;
    r.client(kHead);
    r.connected();
    r.server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n");
    EXPECT_EQ(r.server("zz\r\nmore"), V({"release"}));
    ASSERT_EQ(r.told.size(), 1u);
    EXPECT_NE(r.told[0].find("upstream failed 200"), std::string::npos);
    EXPECT_NE(r.told[0].find("chunked body is malformed"), std::string::npos);
    // An answer that is no HTTP gets the client a page, not the server's bytes.
    Slot n;
    n.client(kHead);
    n.connected();
    const V page = n.server("SSH-2.0-OpenSSH\r\n");
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].rfind("C: HTTP/1.1 502 Bad Gateway", 0), 0u);
}

// ---- CONNECT ----------------------------------------------------------------------------------------

TEST(Inspection, ConnectIsLoggedAndBlockedByHost) {
    for (const char *host : {"blocked.test", "www.Blocked.TEST", "blocked.test:8443"}) {
        SCOPED_TRACE(host);
        Slot s;
        s.settings.blockme = true;
        s.settings.block = {"other.test", "BLOCKED.test"};
        const std::string target = std::string(host).find(':') == std::string::npos
                                       ? std::string(host) + ":443"
                                       : std::string(host);
        const V out = s.client("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].substr(0, 27), "C: HTTP/1.1 403 Forbidden\r\n");
        EXPECT_NE(out[0].find("</html>"), std::string::npos);
        EXPECT_EQ(out[1], "release");
        EXPECT_EQ(s.logged, V({"3 CONNECT " + target}));
    }
    // Neither a longer name ending the same nor another port's entry blocks it.
    Slot s;
    s.settings.blockme = true;
    s.settings.block = {"blocked.test:80", "ked.test"};
    EXPECT_EQ(s.client("CONNECT notblocked.test:443 HTTP/1.1\r\n\r\n"), V({"connect proxy.test:3128"}));
}

TEST(Inspection, PassedConnectIsAPlainTunnel) {
    Slot s;
    s.settings.blockme = true;
    s.settings.sendempty = true;
    s.settings.rpictures = true;
    s.settings.block = {"bad.test"};
    const std::string connect = "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n";
    s.client(connect);
    EXPECT_EQ(s.connected(), V({"S: " + connect}));
    EXPECT_EQ(s.server("HTTP/1.1 200 Connection established\r\n\r\n"),
              V({"C: HTTP/1.1 200 Connection established\r\n\r\n"}));
    // Whatever crosses the tunnel, both ways, is left alone.
    const std::string inside = "GET http://bad.test/ HTTP/1.1\r\nCookie: x\r\n\r\n";
    EXPECT_EQ(s.client(inside), V({"S: " + inside}));
    const std::string answer = response("text/html", "bad.test");
    EXPECT_EQ(s.server(answer), V({"C: " + answer}));
    EXPECT_EQ(s.server(response("image/gif", "GIF")), V({"C: " + response("image/gif", "GIF")}));
}

// ---- responses --------------------------------------------------------------------------------------

TEST(Inspection, ResponseIsJudgedTheSameHoweverItIsCut) {
    const std::string page = response("text/html", "<p>" + std::string(3000, 'x') + " ads.test</p>");
    for (std::size_t cut = 1; cut < page.size(); cut += 97) {
        SCOPED_TRACE(cut);
        Slot s;
        s.blockpages(kHead);
        // Held back until it can be judged, then replaced whole.
        EXPECT_EQ(s.server(page.substr(0, cut)), V());
        EXPECT_EQ(s.server(page.substr(cut)), V({"C: " + htmlreply(), "release"}));
    }
    // One that passes comes whole, in order, whatever the cut.
    const std::string fine = response("text/html", "<p>" + std::string(3000, 'y') + "</p>");
    for (std::size_t cut = 1; cut < fine.size(); cut += 97) {
        Slot s;
        s.blockpages(kHead);
        const std::string got = s.both({s.server(fine.substr(0, cut)), s.server(fine.substr(cut))}, "C: ");
        EXPECT_EQ(got, fine) << cut;
    }
}

TEST(Inspection, OnlyTheFirst64KiBOfABodyAreJudged) {
    const std::string early = std::string(kMaxHead - 8, 'x') + "ads.test" + std::string(1000, 'x');
    const std::string late = std::string(kMaxHead, 'x') + "ads.test";
    Slot s;
    s.blockpages(kHead);
    EXPECT_EQ(s.server(response("text/html", early)), V({"C: " + htmlreply(), "release"}));

    Slot l;

    l.blockpages(kHead);
    const std::string page = response("text/html", late);
    const std::string head = page.substr(0, page.size() - late.size());
    // Held until the 64 KiB are in, then passed; the rest goes as it comes.
    EXPECT_EQ(l.server(page.substr(0, head.size() + 1000)), V());
    const std::string rest = page.substr(head.size() + 1000);
    EXPECT_EQ(l.both({l.server(rest.substr(0, rest.size() - 4)), l.server(rest.substr(rest.size() - 4))}, "C: "),
              page);
}

TEST(Inspection, PictureAndEachOfPipelinedResponsesAreJudgedOnTheirOwnHeads) {
    Slot s;
    s.blockpages(kHead + kHead);
    const std::string first = response("text/plain", "ads.test");
    const std::string second = response("text/html; charset=UTF-8", "<b>ADS.TEST</b>");
    // The first passes (not HTML); the second, judged by its own head, is replaced.
    EXPECT_EQ(s.server(first + second.substr(0, 20)), V({"C: " + first}));
    EXPECT_EQ(s.server(second.substr(20)), V({"C: " + htmlreply(), "release"}));

    Slot p;
    p.settings.rpictures = true;
    p.client(kHead);
    p.connected();
    // Decided on the head alone.
    EXPECT_EQ(p.server("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 9000\r\n\r\n"),
              V({"C: " + gifreply(), "release"}));
}

TEST(Inspection, ChunkedAndUntilCloseResponsesAreFramed) {
    Slot s;
    s.blockpages(kHead + kHead);
    const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(s.server(chunked), V({"C: " + chunked}));
    // The second is framed by the end of the connection: judged when it comes.
    const std::string open = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>ads.te";
    EXPECT_EQ(s.server(open), V());
    EXPECT_EQ(s.server("st</p>"), V());
    EXPECT_EQ(s.ev(K::ended, kServer), V({"C: " + htmlreply(), "release"}));

    // A response to HEAD has no body whatever its Content-Length says.
    Slot h;
    h.blockpages("HEAD http://a.test/ HTTP/1.1\r\n\r\n" + kHead);
    const std::string headonly = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 99\r\n\r\n";
    const std::string next = response("text/plain", "ok");
    EXPECT_EQ(h.server(headonly + next), V({"C: " + headonly + next}));
}

// ---- failures ---------------------------------------------------------------------------------------

TEST(Inspection, UnreachableUpstreamGetsAPageOnlyForHttp) {
    Slot s;
    s.client(kHead);
    const V out = s.ev(K::failed, kServer, "connection refused");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(0, 29), "C: HTTP/1.1 502 Bad Gateway\r\n");
    EXPECT_NE(out[0].find("the upstream proxy proxy.test:3128: connection refused"), std::string::npos);
    Slot other;
    other.client("\x16\x03\x01");
    EXPECT_EQ(other.ev(K::failed, kServer, "connection refused"), V({"release"}));
}

// ---- no upstream proxy ------------------------------------------------------------------------------

TEST(Inspection, DirectRequestsGoToTheirHostInOriginForm) {
    Slot s(true);
    EXPECT_EQ(s.client("GET http://a.test:8080/p?q HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                       "Proxy-Authorization: Basic eDp5\r\nAccept: */*\r\n\r\n"),
              V({"connect a.test:8080"}));
    EXPECT_EQ(s.connected(),
              V({"S: GET /p?q HTTP/1.1\r\nAccept: bla/bla\r\nHost: a.test:8080\r\n\r\n"}));
    EXPECT_EQ(s.logged, V({"3 http://a.test:8080/p?q"}));
    const std::string answer = response("text/plain", "one");
    EXPECT_EQ(s.server(answer), V({"C: " + answer}));
    // The same server again: the same connection, in any case of its name.
    EXPECT_EQ(s.client("GET http://A.TEST:8080/2 HTTP/1.1\r\nHost: A.TEST:8080\r\n\r\n"),
              V({"S: GET /2 HTTP/1.1\r\nHost: a.test:8080\r\n\r\n"}));  // the target's, in its one form
}

TEST(Inspection, DirectRequestForAnotherHostWaitsForTheAnswerThenReconnects) {
    Slot s(true);
    s.client("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    s.connected();
    // Asked before the answer from a.test is through: held with what follows.
    EXPECT_EQ(s.client("GET http://b.test/1 HTTP/1.1\r\nHost: b.test\r\n\r\nGET http://b.test/2 HTTP/1.1\r\n"),
              V());
    EXPECT_EQ(s.slot.phase(), common::RelaySlot::Phase::relaying);
    const std::string answer = response("text/plain", "from a");
    // The answer's head is assembled whole, its body passes as it comes.
    EXPECT_EQ(s.server(answer.substr(0, 10)), V());
    EXPECT_EQ(s.server(answer.substr(10, answer.size() - 12)), V({"C: " + answer.substr(0, answer.size() - 2)}));
    EXPECT_EQ(s.server(answer.substr(answer.size() - 2)), V({"C: " + answer.substr(answer.size() - 2), "connect b.test:80"}));
    EXPECT_EQ(s.connected(), V({"S: GET /1 HTTP/1.1\r\nHost: b.test\r\n\r\n"}));
    EXPECT_EQ(s.client("Host: b.test\r\n\r\n"), V({"S: GET /2 HTTP/1.1\r\nHost: b.test\r\n\r\n"}));
    EXPECT_EQ(s.logged, V({"3 http://a.test/", "3 http://b.test/1", "3 http://b.test/2"}));

    // With nothing outstanding the server side is opened anew at once.
    Slot t(true);
    t.client("GET http://a.test/ HTTP/1.1\r\n\r\n");
    t.connected();
    t.server(response("text/plain", "a"));
    EXPECT_EQ(t.client("GET http://b.test:81/ HTTP/1.1\r\n\r\n"), V({"connect b.test:81"}));
    EXPECT_EQ(t.connected(), V({"S: GET / HTTP/1.1\r\nHost: b.test:81\r\n\r\n"}));
}

TEST(Inspection, DirectServerThatClosesAfterItsAnswerIsNotAskedAgain) {
    for (const char *answer : {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
                               "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"}) {
        Slot s(true);
        s.client("GET http://a.test/ HTTP/1.1\r\n\r\n");
        s.connected();
        s.server(answer);
        EXPECT_EQ(s.client("GET http://a.test/2 HTTP/1.1\r\n\r\n"), V({"connect a.test:80"})) << answer;
        EXPECT_EQ(s.connected(), V({"S: GET /2 HTTP/1.1\r\nHost: a.test\r\n\r\n"}));
    }
}

TEST(Inspection, RequestCrossingAKeptAliveServersEndIsAskedAgainOnceWhenSafe) {
    const std::string answer = response("text/plain", "a");
    // The upstream answered the first request and closed as the second went out: the second
    // goes again on a new connection, the client keeps its own, and the log tells it once.
    Slot s;
    s.client(kHead);
    s.connected();
    s.server(answer);
    EXPECT_EQ(s.client(kHead), V({"S: " + kFiltered}));
    EXPECT_EQ(s.ev(K::ended, kServer), V({"connect proxy.test:3128"}));
    EXPECT_EQ(s.connected(), V({"S: " + kFiltered}));
    EXPECT_EQ(s.server(answer), V({"C: " + answer}));
    EXPECT_EQ(s.slot.phase(), common::RelaySlot::Phase::relaying);
    ASSERT_EQ(s.told.size(), 2u);
    EXPECT_EQ(s.told[1].substr(0, 30), "GET http://a.test/ passed 200 ");
    // The new connection ends too without answering: no third try, the client hears the end.
    EXPECT_EQ(s.client(kHead), V({"S: " + kFiltered}));
    EXPECT_EQ(s.ev(K::ended, kServer), V({"connect proxy.test:3128"}));
    s.connected();
    EXPECT_EQ(s.ev(K::ended, kServer), V());
    EXPECT_TRUE(s.slot.ended(kServer));

    // Not asked again: a first request (the server may have failed on it), a body, a begun answer.
    Slot first;
    first.client(kHead);
    first.connected();
    first.ev(K::ended, kServer);
    EXPECT_TRUE(first.slot.ended(kServer));
    Slot post;
    post.client(kHead);
    post.connected();
    post.server(answer);
    post.client("POST http://a.test/ HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(post.ev(K::ended, kServer), V());
    Slot begun;
    begun.client(kHead);
    begun.connected();
    begun.server(answer);
    begun.client(kHead);
    begun.server("HTTP/1.1 200");
    EXPECT_EQ(begun.ev(K::ended, kServer), V({"C: HTTP/1.1 200"}));
}

TEST(Inspection, ServerClosingBetweenRequestsLeavesTheClientConnected) {
    const std::string answer = response("text/plain", "a");
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "upstream");
        Slot s(direct);
        s.client(kHead);
        s.connected();
        s.server(answer);
        EXPECT_EQ(s.ev(K::ended, kServer), V());
        EXPECT_FALSE(s.slot.ended(kClient));
        EXPECT_STREQ(s.slot.transition(), "the server ended, the client stays");
        // The next request, a CONNECT here, opens another connection and is a tunnel there.
        const std::string connect = "CONNECT b.test:443 HTTP/1.1\r\nHost: b.test:443\r\n\r\n";
        EXPECT_EQ(s.client(connect), V({direct ? "connect b.test:443" : "connect proxy.test:3128"}));
        if (direct) {
            EXPECT_EQ(s.connected(), V({"C: " + std::string(kEstablished)}));
        } else {
            EXPECT_EQ(s.connected(), V({"S: " + connect}));
            s.server("HTTP/1.1 200 Connection established\r\n\r\n");
        }
        EXPECT_EQ(s.client("\x16\x03\x01"), V({"S: \x16\x03\x01"}));
    }
    // A client or an answer that says the connection ends after it hears the end.
    for (const std::string &ask : {std::string("GET http://a.test/ HTTP/1.0\r\n\r\n"),
                                   std::string("GET http://a.test/ HTTP/1.1\r\nConnection: close\r\n\r\n")}) {
        Slot s;
        s.client(ask);
        s.connected();
        // The client hears that its connection ends after the answer, even when the server
        // does not say so.
        const std::size_t blank = answer.find("\r\n\r\n") + 2;
        // Its connection ends after the answer even when the server keeps its own open.
        EXPECT_EQ(s.server(answer), V({"C: " + answer.substr(0, blank) + "Connection: close\r\n" +
                                       answer.substr(blank), "release"}));
    }
    Slot last;
    last.client(kHead);
    last.connected();
    last.server("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx");
    last.ev(K::ended, kServer);
    EXPECT_STREQ(last.slot.transition(), "the server ended, the client may answer");
}

TEST(Inspection, DirectConnectIsTunnelledByHalvex) {
    Slot s(true);
    EXPECT_EQ(s.client("CONNECT a.test:443 HTTP/1.1\r\n\r\n\x16\x03\x01"), V({"connect a.test:443"}));
    EXPECT_EQ(s.connected(), V({"S: \x16\x03\x01", "C: " + std::string(kEstablished)}));
    EXPECT_EQ(s.server("\x16\x03\x03 hello"), V({"C: \x16\x03\x03 hello"}));
    EXPECT_EQ(s.client("GET http://x/ HTTP/1.1\r\n\r\n"), V({"S: GET http://x/ HTTP/1.1\r\n\r\n"}));
}

TEST(Inspection, DirectFailuresNameTheServerAndOtherTrafficIsRefused) {
    Slot s(true);
    s.client("GET http://down.test:8081/ HTTP/1.1\r\n\r\n");
    const V out = s.ev(K::failed, kServer, "host not found");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(0, 29), "C: HTTP/1.1 502 Bad Gateway\r\n");
    EXPECT_NE(out[0].find("could not connect to down.test:8081: host not found."), std::string::npos);

    for (const std::string &first : {std::string("\x16\x03\x01"), std::string("GET /local HTTP/1.1\r\n\r\n"),
                                    std::string("GET https://a.test/ HTTP/1.1\r\n\r\n")}) {
        Slot o(true);
        const V refused = o.client(first);
        ASSERT_EQ(refused.size(), 2u) << first;
        EXPECT_EQ(refused[0].substr(0, 27), "C: HTTP/1.1 400 Bad Request") << first;
    }
}

// ---- the log ----------------------------------------------------------------------------------------

TEST(InspectionLog, EachRequestIsToldOnceItsAnswerIsThroughWithItsOwnBytes) {
    Slot s;
    const std::string post = "POST http://a.test/form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\n";
    s.client(kHead + post.substr(0, 20));
    s.connected();
    s.clock += 7;
    s.client(post.substr(20) + "hello");
    EXPECT_TRUE(s.told.empty());
    // Both answers in one chunk, the first cut inside its body.
    const std::string one = response("text/plain", "first"), two = response("text/plain", "2");
    s.server(one.substr(0, one.size() - 2));
    EXPECT_TRUE(s.told.empty());
    s.clock += 5;
    s.server(one.substr(one.size() - 2) + two);
    EXPECT_EQ(s.told, V({"GET http://a.test/ passed 200 " + std::to_string(kFiltered.size()) + " " +
                             std::to_string(one.size()) + " 12",
                         "POST http://a.test/form passed 200 " + std::to_string(post.size() + 5) +
                             " " + std::to_string(two.size()) + " 5"}));
}

TEST(InspectionLog, BlockedRefusedAndFailedRequestsSayWhy) {
    {
        Slot s;  // Block (disconnect)
        s.settings.blockme = true;
        s.settings.block = {"a.test"};
        s.client(kHead);
        EXPECT_EQ(s.told, V({"GET http://a.test/ blocked 0 0 0 0 (on the block list)"}));
    }
    {
        Slot s;  // a CONNECT to a blocked host
        s.settings.blockme = true;
        s.settings.block = {"a.test"};
        s.client("CONNECT www.a.test:443 HTTP/1.1\r\n\r\n");
        ASSERT_EQ(s.told.size(), 1u);
        EXPECT_EQ(s.told[0].substr(0, 41), "CONNECT www.a.test:443 blocked 403 0 0 0 ");
    }
    {
        Slot s;  // Block (send empty): the page stands for the answer
        s.blockpages(kHead);
        s.server(response("text/html", "see ads.test"));
        EXPECT_EQ(s.told[0].substr(0, 27), "GET http://a.test/ blocked ");
    }
    {
        Slot s;  // a head too long
        s.client("GET http://a.test/ HTTP/1.1\r\nX: " + std::string(70000, 'x'));
        ASSERT_EQ(s.told.size(), 1u);
        EXPECT_EQ(s.told[0].substr(0, 18), "- - refused 431 0 ");
    }
    {
        Slot s;  // the upstream is not there
        s.client(kHead);
        s.ev(K::failed, kServer, "connection refused");
        ASSERT_EQ(s.told.size(), 1u);
        EXPECT_EQ(s.told[0].substr(0, 49), "GET http://a.test/ upstream failed 502 0 0 0 (hal");
    }
    {
        Slot s(true);  // no upstream: the relay's policy refuses the server
        s.client("GET http://10.1.2.3/ HTTP/1.1\r\n\r\n");
        s.ev(K::failed, kServer, "address not allowed");
        ASSERT_EQ(s.told.size(), 1u);
        EXPECT_EQ(s.told[0].substr(0, 32), "GET http://10.1.2.3/ refused 502");
    }
}

TEST(InspectionLog, ATargetIsShownWithoutBlanksOrControlBytes) {
    // A refused request may carry them; the URL list and the log line show them as %XX.
    RequestLog log([](const RequestRecord &) {}, {});
    EXPECT_EQ(log.begin("GET", std::string("/a\x01" "b c\x7f\n\0", 9)).target, "/a%01b%20c%7F%0A%00");
    EXPECT_EQ(log.begin("GET", "http://a.test/%20ok").target, "http://a.test/%20ok");
}

TEST(InspectionLog, NoPasswordOfAnAddressIsTold) {
    EXPECT_EQ(withoutpassword("http://bob:s3cret@a.test/x?y=1"), "http://bob:*@a.test/x?y=1");
    EXPECT_EQ(withoutpassword("ftp://bob:p@ss:w@rd@a.test"), "ftp://bob:*@a.test");
    EXPECT_EQ(withoutpassword("bob:s3cret@a.test:443"), "bob:*@a.test:443");
    for (const char *same : {"http://bob@a.test/", "http://a.test/p@x:y", "a.test:443", "/local",
                             "/p:x@y", "[::1]:443", "bob@a.test:443",
                             "http://a.test:8080/?u=a@b"})
        EXPECT_EQ(withoutpassword(same), same);
    Slot s;
    s.client("GET http://bob:s3cret@a.test/ HTTP/1.1\r\n\r\n");
    s.connected();
    s.server(response("text/plain", "x"));
    ASSERT_EQ(s.told.size(), 1u);
    EXPECT_EQ(s.told[0].find("s3cret"), std::string::npos);
    // A CONNECT names no user: refused, and its password is in no log, no list, no page.
    for (bool direct : {false, true}) {
        Slot c(direct);
        const V out = c.client("CONNECT bob:s3cret@a.test:443 HTTP/1.1\r\n\r\n");
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].rfind("C: HTTP/1.1 400 Bad Request", 0), 0u);
        EXPECT_EQ(out[0].find("s3cret"), std::string::npos);
        EXPECT_EQ(c.logged, V({"3 CONNECT bob:*@a.test:443"}));
        ASSERT_EQ(c.told.size(), 1u);
        EXPECT_EQ(c.told[0].rfind("CONNECT bob:*@a.test:443 refused 400", 0), 0u);
    }
}

TEST(InspectionLog, TunnelsAndUnansweredRequestsAreToldWhenTheSlotEnds) {
    Slot s;
    const std::string connect = "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n";
    s.client(connect);
    s.connected();
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    s.server(established);
    s.client("hello");
    s.server("world!");
    s.clock += 40;
    EXPECT_TRUE(s.told.empty());
    s.rules.finish();
    EXPECT_EQ(s.told, V({"CONNECT a.test:443 passed 200 " + std::to_string(connect.size() + 5) + " " +
                         std::to_string(established.size() + 6) + " 40"}));

    // Halvex's own tunnel, and a request whose server went away before answering.
    Slot d(true);
    d.client("CONNECT b.test:443 HTTP/1.1\r\n\r\nabc");
    d.connected();
    d.server("de");
    d.rules.finish();
    EXPECT_EQ(d.told, V({"CONNECT b.test:443 passed 200 3 2 0"}));
    Slot u;
    u.client(kHead);
    u.connected();
    u.rules.finish();
    ASSERT_EQ(u.told.size(), 1u);
    EXPECT_EQ(u.told[0].substr(0, 37), "GET http://a.test/ upstream failed 0 ");
}
