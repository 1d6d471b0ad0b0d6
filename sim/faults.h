// Fault injection for the virtual adapter: what to do wrong, and when.
// A plan holds rules keyed by frame kind or by request number; the adapter
// asks it once per request and shapes its reply with the returned fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace sim {

enum class FaultType {
    Silent,     // no reply at all
    Late,       // reply after delayMs
    Pieces,     // reply in `pieces` writes, gapUs apart
    OtherKind,  // byte 0 replaced by otherKind
    Status0,    // byte 1 forced to 0
    Oversize,   // reply padded with filler to oversizeLength, one write
    Vanish,     // adapter closes its pty ends and stops serving
};

struct Fault {
    FaultType type = FaultType::Silent;
    int delayMs = 0;
    int pieces = 2;
    int gapUs = 1000;
    std::uint8_t otherKind = 0;  // 0: pick a kind different from the request's
    std::size_t oversizeLength = 600;
    bool persistent = false;     // false: the rule is used up by its first match

    static Fault silent() { return {FaultType::Silent}; }
    static Fault late(int ms) { Fault f{FaultType::Late}; f.delayMs = ms; return f; }
    static Fault inPieces(int n, int gapUs) { Fault f{FaultType::Pieces}; f.pieces = n; f.gapUs = gapUs; return f; }
    static Fault otherKindReply(std::uint8_t k = 0) { Fault f{FaultType::OtherKind}; f.otherKind = k; return f; }
    static Fault status0() { return {FaultType::Status0}; }
    static Fault oversize(std::size_t length = 600) { Fault f{FaultType::Oversize}; f.oversizeLength = length; return f; }
    static Fault vanish() { return {FaultType::Vanish}; }
    Fault always() const { Fault f = *this; f.persistent = true; return f; }
};

// What to write for one reply: the pieces in order, the pause before the first
// and the pause between pieces. No pieces means say nothing.
struct ReplyPlan {
    std::vector<Bytes> pieces;
    std::chrono::microseconds delayBefore{0};
    std::chrono::microseconds gap{0};
    bool vanish = false;
};

// Applies `fault` (if any) to the reply the handler produced.
ReplyPlan shapeReply(const Bytes& reply, const std::optional<Fault>& fault);

class FaultPlan {
public:
    void onKind(std::uint8_t kind, const Fault& fault);
    // requestNumber is 1-based, counted since the adapter started or its record was cleared.
    void onRequest(std::size_t requestNumber, const Fault& fault);
    void clear();

    // Rules for the request number win over rules for the kind; one fault per request.
    std::optional<Fault> take(std::uint8_t kind, std::size_t requestNumber);

private:
    struct Rule {
        bool byNumber;
        std::size_t key;
        Fault fault;
    };
    std::optional<Fault> takeFirst(bool byNumber, std::size_t key);

    std::mutex mutex_;
    std::vector<Rule> rules_;
};

// A fault rule as written on the command line, e.g. "9:silent", "@3:late=200",
// "4:pieces=3/500:always", "2:other-kind=7", "@1:status0", "9:oversize", "9:vanish".
struct FaultRule {
    bool byNumber = false;
    std::size_t key = 0;  // kind, or 1-based request number
    Fault fault;
};
// Throws std::invalid_argument with a readable reason.
FaultRule parseFaultRule(const std::string& text);
void addToPlan(FaultPlan& plan, const FaultRule& rule);

}  // namespace sim
