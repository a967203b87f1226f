#include <gtest/gtest.h>

#include <string>

#include "common/tracetext.h"

using common::SecretMask;

namespace {

std::string whole(SecretMask mask, std::string_view stream) {
    return mask.apply(stream);
}

// The stream cut in two at every place, and byte by byte, shows the same as in one piece.
void expectSameInPieces(SecretMask (*make)(), std::string_view stream) {
    const std::string expected = whole(make(), stream);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SecretMask m = make();
        std::string got = m.apply(stream.substr(0, cut));
        got += m.apply(stream.substr(cut));
        EXPECT_EQ(got, expected) << "cut at " << cut;
    }
    SecretMask m = make();
    std::string got;
    for (char c : stream) got += m.apply(std::string_view(&c, 1));
    EXPECT_EQ(got, expected) << "byte by byte";
}

TEST(SecretMask, HidesPop3Secrets) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"USER alice|mail.example.org\r\nPASS s3cret|user\r\nSTAT\r\n",
         "USER alice|mail.example.org\r\nPASS ***\r\nSTAT\r\n"},
        {"pass lower\nRETR 1\n", "pass ***\nRETR 1\n"},
        {"PASSWORD is not a command\r\n", "PASSWORD is not a command\r\n"},
        {"PASS \r\n", "PASS \r\n"},
        {"PASS a\r\r\n", "PASS ***\r\n"},
        {"APOP alice c4c9334bac560ecc979e58001b3e22fb\r\n", "APOP ***\r\n"},
        {"AUTH PLAIN\r\nAGFsaWNlAHNlY3JldA==\r\nsecond\r\nSTAT\r\n",
         "AUTH ***\r\n***\r\n***\r\nSTAT\r\n"},
        {"AUTH\r\nSTAT\r\n", "AUTH\r\nSTAT\r\n"},
        {"  PASS indented\r\n", "  PASS indented\r\n"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(whole(common::pop3ClientMask(), c.in), c.out) << c.in;
        expectSameInPieces(common::pop3ClientMask, c.in);
    }
}

TEST(SecretMask, HidesHttpAuthorization) {
    const std::string request =
        "GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n"
        "Proxy-Authorization: Basic dXNlcjpwdw==\r\nauthorization: Bearer abc\r\n"
        "Cookie: a=b\r\n\r\n";
    EXPECT_EQ(whole(common::httpClientMask(), request),
              "GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n"
              "Proxy-Authorization:***\r\nauthorization:***\r\nCookie: a=b\r\n\r\n");
    expectSameInPieces(common::httpClientMask, request);
    // No words: everything passes.
    EXPECT_EQ(SecretMask().apply(request), request);
}

TEST(SecretMask, TailOfALongChunkNeverShowsTheSecret) {
    const std::string chunk = std::string(100, 'x') + "\r\nPASS verysecretpassword\r\nNOOP\r\n";
    for (size_t tail = 0; tail <= chunk.size(); ++tail) {
        SecretMask m = common::pop3ClientMask();
        const std::string shown = m.apply(chunk, tail);
        EXPECT_EQ(shown.find("secret"), std::string::npos) << tail;
        EXPECT_LE(shown.size(), tail + 3) << tail;
        // The mask has followed the whole chunk: the next line is judged afresh.
        EXPECT_EQ(m.apply("PASS again\r\n"), "PASS ***\r\n");
    }
    SecretMask m = common::pop3ClientMask();
    EXPECT_EQ(m.apply(chunk, 6), "NOOP\r\n");

    // The same for headers, whatever the chunk held before.
    std::string headers;
    for (int k = 0; k < 1000; ++k) headers += "X-Filler: abc\r\n";
    headers += "Authorization: Basic c2VjcmV0\r\nHost: a\r\nProxy-Authoriz";
    for (size_t tail = 0; tail <= 80; ++tail) {
        SecretMask h = common::httpClientMask();
        const std::string shown = h.apply(headers, tail);
        EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos) << tail;
        EXPECT_EQ(h.apply("ation: hidden\r\nNext: shown\r\n"),
                  "Proxy-Authorization:***\r\nNext: shown\r\n");
    }
}

}  // namespace

TEST(AddressPasswordMask, HidesThePasswordOfEveryAddressHoweverCut) {
    const std::string stream =
        "GET http://bob:s3cret@a.test/x HTTP/1.1\r\nReferer: ftp://u:p@ss@b.test/\r\n"
        "Link: <https://c.test:8443/a:b@c>\r\nGET http://nobody@d.test/ HTTP/1.1\r\n";
    const std::string shown =
        "GET http://bob:***@a.test/x HTTP/1.1\r\nReferer: ftp://u:***@b.test/\r\n"
        "Link: <https://c.test:8443/a:b@c>\r\nGET http://nobody@d.test/ HTTP/1.1\r\n";
    EXPECT_EQ(common::AddressPasswordMask().apply(stream), shown);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        common::AddressPasswordMask m;
        std::string got = m.apply(stream.substr(0, cut));
        got += m.apply(stream.substr(cut));
        EXPECT_EQ(got.find("s3cret"), std::string::npos) << cut;
        EXPECT_EQ(got.find("ss@"), std::string::npos) << cut;
        EXPECT_EQ(got, shown) << cut;
    }
    // A password longer than the mask waits for is hidden all the same.
    const std::string longer =
        "http://u:" + std::string(2 * common::AddressPasswordMask::kMaxAuthority, 'p') + "@@h/ x";
    EXPECT_EQ(common::AddressPasswordMask().apply(longer).find("ppp"), std::string::npos);
    // Text that only looks like the start of one shows as it was.
    const std::string plain = "see :// and then " + std::string(600, 'z') + " more";
    EXPECT_EQ(common::AddressPasswordMask().apply(plain), plain);
}
