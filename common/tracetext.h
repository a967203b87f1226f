// What a trace may show of the bytes a program relays: control bytes escaped, and secrets (a
// password, an authorization header) hidden. Pure functions, no Qt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

struct EscapeOptions {
    bool keephigh = true;       // bytes 0x80 and up stay as they are
    bool keeplineends = false;  // CR and LF stay as they are
};

// A text made safe to show in a list or trace box: control bytes (below 0x20, and 0x7f) become
// \r, \n, \t or \xHH.
std::string escapecontrols(std::string_view text, EscapeOptions options = {});

// Hides what follows certain words on a line of a byte stream: on every line that begins with one
// of the words (in any case), the rest of the line up to its end is shown as "***". A word may
// also hide a number of whole lines after its own (a login exchange that goes on on the next
// lines). The stream may be cut into chunks anywhere, a line or a word included: one mask follows
// one stream from its start.
class SecretMask {
public:
    struct Word {
        std::string text;    // e.g. "PASS " or "authorization:"
        int linesAfter = 0;  // whole lines hidden after this one
    };
    SecretMask() = default;
    // The words must outlive the mask.
    explicit SecretMask(const std::vector<Word> &words);

    // The chunk as the trace may show it. A trace that shows only the end of a long chunk may ask
    // for what stands for its last `tail` bytes: the whole chunk is still followed.
    std::string apply(std::string_view chunk, size_t tail = std::string_view::npos);

private:
    void startLine();
    void decide(std::string &out, bool shown);

    const std::vector<Word> *words_ = nullptr;
    std::string head_;       // the start of the current line, while it may still begin a word
    bool deciding_ = false;  // at the start of a line, comparing it with the words
    bool hiding_ = false;    // the rest of the current line is hidden
    bool marked_ = false;    // "***" has been shown for the current line
    int linesLeft_ = 0;      // whole lines still to hide after the current one
    bool hidesFollowingLines_ = false;  // some word hides whole lines after its own
    bool pendingCR_ = false;  // a hidden line's chunk ended in CR: shown if a line feed follows
};

// Hides the password of every address in a byte stream that carries one ("http://bob:s3cret@host"
// shows as "http://bob:***@host"), wherever it stands on a line and however the stream is cut.
// An address's authority waits until its end is seen (at most kMaxAuthority bytes; past that,
// one that holds a ":" is hidden after it to its end).
class AddressPasswordMask {
public:
    static constexpr std::size_t kMaxAuthority = 512;
    std::string apply(std::string_view chunk);

private:
    void flush(std::string &out);
    int scheme_ = 0;         // how much of "://" has just been seen
    bool authority_ = false; // after "://", before the end of the authority
    bool hiding_ = false;    // too long to wait for: hidden to the end of the authority
    std::string held_;
};

// The secrets of a POP3 client: the password of PASS, the arguments of APOP and AUTH and the two
// lines a client answers an AUTH challenge with.
SecretMask pop3ClientMask();
// The secrets of an HTTP client: the values of the Authorization and Proxy-Authorization headers.
SecretMask httpClientMask();

}  // namespace common
