// The request log of one slot: a record for each request (or CONNECT, or another protocol's
// connection), filled in while it goes through and told (one line on stderr, by the window) when
// its answer is through or the slot ends. Records are told in the order the requests came.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/fifo.h"
#include "common/relaycore.h"

namespace halvex {

// One request as the log tells it: what was asked, how it ended, the bytes each way and when it
// began.
struct RequestRecord {
    std::string method;              // "-" for bytes that were no request
    std::string target;              // as the client wrote it, without a password ("-" likewise)
    const char *outcome = "passed";  // passed, blocked, refused or "upstream failed"
    int status = 0;                  // the status the client got (0: none, the connection went)
    std::uint64_t fromClient = 0;    // the request's bytes sent on, and a tunnel's
    std::uint64_t fromServer = 0;    // the answer's bytes, and a tunnel's
    common::Millis begun = 0;
    std::string reason;  // why it was refused or failed, or what replaced the answer
    bool sent = false;   // the request has gone to its server: answers are its
};

// A target as the log shows it: the password of a "scheme://user:password@host/..." address, or
// of a bare "user:password@host:port", replaced by "*".
std::string withoutpassword(std::string_view target);

class RequestLog {
public:
    using Tell = std::function<void(const RequestRecord &)>;
    using Clock = std::function<common::Millis()>;
    RequestLog(Tell tell, Clock clock) : tell_(std::move(tell)), clock_(std::move(clock)) {}

    // A request begins: its record is the last.
    RequestRecord &begin(std::string_view method, std::string_view target);
    // Bytes of the client's (the last request's) and of the server's (the first sent request's).
    void clientBytes(std::uint64_t n);
    void serverBytes(std::uint64_t n);
    void tell(const RequestRecord &r) const;
    // The first request's answer is through: it is told.
    void tellFront();
    // The last record, refused or blocked before it went anywhere: told now.
    void tellBack();
    // Every record not told yet, in order, as it stands.
    void tellRest();
    // Every record not told yet; one without an answer ends with `outcome`.
    void tellAll(const char *outcome, int status, std::string_view reason);

    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }
    RequestRecord &front() { return records_.front(); }
    RequestRecord &back() { return records_.back(); }
    // The records of requests sent whose answers have not come (every record but a last one
    // that never went).
    common::Fifo<RequestRecord> &records() { return records_; }

private:
    Tell tell_;
    Clock clock_;
    common::Fifo<RequestRecord> records_;
};

}  // namespace halvex
