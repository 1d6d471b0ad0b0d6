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
    Silent,      // no reply at all
    Late,        // reply after delayMs
    Pieces,      // reply in `pieces` writes, gapUs apart
    OtherKind,   // byte 0 replaced by otherKind
    Status0,     // byte 1 forced to 0
    Oversize,    // reply padded with filler to oversizeLength, one write
    Vanish,      // adapter closes its pty ends and stops serving
    UsbPackets,  // reply in packets of packetSize bytes, gapUs before the chosen packets, after delayMs
    Join,        // reply cut after joinCut bytes, held and written in one write with the next reply
    Unplug,      // no reply: the adapter's node is unplugged, and plugged in again after delayMs (< 0: never)
    Signal,      // the command is sent signalNumber as the request arrives; the reply follows after delayMs
};

struct Fault {
    FaultType type = FaultType::Silent;
    int delayMs = 0;
    int pieces = 2;
    int gapUs = 1000;
    std::uint8_t otherKind = 0;  // 0: pick a kind different from the request's
    std::size_t oversizeLength = 600;
    std::size_t packetSize = 64;
    std::vector<int> gapBeforePackets{};  // 1-based packet numbers that wait gapUs first
    std::size_t joinCut = 0;              // bytes of the held reply that are written
    long carrierCut = -1;                 // bytes of the next reply (of the same kind) written with it; -1: all
    int signalNumber = 0;
    bool persistent = false;  // false: the rule is used up by its first match

    static Fault silent() { return {FaultType::Silent}; }
    static Fault late(int ms) {
        Fault f{FaultType::Late};
        f.delayMs = ms;
        return f;
    }
    static Fault inPieces(int n, int gapUs) {
        Fault f{FaultType::Pieces};
        f.pieces = n;
        f.gapUs = gapUs;
        return f;
    }
    static Fault otherKindReply(std::uint8_t k = 0) {
        Fault f{FaultType::OtherKind};
        f.otherKind = k;
        return f;
    }
    static Fault status0() { return {FaultType::Status0}; }
    static Fault oversize(std::size_t length = 600) {
        Fault f{FaultType::Oversize};
        f.oversizeLength = length;
        return f;
    }
    static Fault vanish() { return {FaultType::Vanish}; }
    // As when the adapter's cable is pulled as the request arrives: the line
    // hangs up, the node, its by-id link and its sysfs folder go; after
    // `replugAfterMs` (never when negative) the adapter is plugged in again.
    static Fault unplug(int replugAfterMs) {
        Fault f{FaultType::Unplug};
        f.delayMs = replugAfterMs;
        return f;
    }
    // As a USB full-speed device delivers a reply: whole packets and a short
    // last one, where a packet the device had not ready in time waits for a
    // later USB frame; the first one `delayMs` after the request.
    static Fault usbPackets(std::size_t size, int gapUs, std::vector<int> gapBefore, int delayMs = 0) {
        Fault f{FaultType::UsbPackets};
        f.packetSize = size;
        f.gapUs = gapUs;
        f.gapBeforePackets = std::move(gapBefore);
        f.delayMs = delayMs;
        return f;
    }
    // An adapter that cuts a reply and sends the rest of it never, with the
    // next reply right behind: the host reads the two as one. The next reply,
    // when of the same kind, is cut after `carrier` bytes (-1: whole).
    static Fault join(std::size_t cut, long carrier = -1) {
        Fault f{FaultType::Join};
        f.joinCut = cut;
        f.carrierCut = carrier;
        return f;
    }
    // A signal that reaches the command while it waits for this reply, as a
    // Ctrl-C pressed while a command is in flight: sent once the request is
    // carried out, before the reply (which comes `delayMs` later).
    static Fault signal(int number, int delayMs = 0) {
        Fault f{FaultType::Signal};
        f.signalNumber = number;
        f.delayMs = delayMs;
        return f;
    }
    Fault always() const {
        Fault f = *this;
        f.persistent = true;
        return f;
    }
};

// What to write for one reply: the pieces in order, the pause before the first
// and the pause before each later piece (gapBefore[i] for piece i; missing
// entries are no pause). No pieces means say nothing.
struct ReplyPlan {
    std::vector<Bytes> pieces;
    std::chrono::microseconds delayBefore{0};
    std::vector<std::chrono::microseconds> gapBefore;
    bool vanish = false;
    // Unplug: the adapter's node goes; plugged in again after replugAfter (never when negative).
    bool unplug = false;
    std::chrono::milliseconds replugAfter{-1};
    // Join: pieces[0] is not written now but with the next reply, whose own
    // bytes are cut after carrierCut when it is of the same kind.
    bool holdForNext = false;
    long carrierCut = -1;
    int signalNumber = 0;  // not 0: send the command this signal before the reply

    std::chrono::microseconds pauseBefore(std::size_t piece) const {
        return piece < gapBefore.size() ? gapBefore[piece] : std::chrono::microseconds(0);
    }
};

// Applies `fault` (if any) to the reply the handler produced.
ReplyPlan shapeReply(const Bytes& reply, const std::optional<Fault>& fault);

class FaultPlan {
public:
    // nthOfKind 0: every request of the kind; N: only the N-th one (1-based).
    void onKind(std::uint8_t kind, const Fault& fault, std::size_t nthOfKind = 0);
    // requestNumber is 1-based, counted since the adapter started or its record was cleared.
    void onRequest(std::size_t requestNumber, const Fault& fault);
    void clear();

    // Rules for the request number win over rules for the n-th of a kind,
    // which win over rules for the kind; one fault per request. kindNumber is
    // the request's 1-based number among those of its kind (0: not counted).
    std::optional<Fault> take(std::uint8_t kind, std::size_t requestNumber, std::size_t kindNumber = 0);

private:
    struct Rule {
        bool byNumber;
        std::size_t key;
        std::size_t nthOfKind;
        Fault fault;
    };
    std::optional<Fault> takeFirst(bool byNumber, std::size_t key, std::size_t nthOfKind);

    std::mutex mutex_;
    std::vector<Rule> rules_;
};

// A fault rule as written on the command line, e.g. "9:silent", "@3:late=200",
// "4@2:silent" (the second request of kind 4), "4@2:signal=INT/40" (SIGINT to
// the command as that request arrives, the reply 40 ms later),
// "4:pieces=3/500:always", "2:other-kind=7", "@1:status0", "9:oversize", "9:vanish",
// "8:usb=64/1000/8+9:always" (64-byte packets, 1000 us before packets 8 and 9),
// "8:join=50/23:always" (cut after 50 bytes and written with the next reply, itself cut after 23).
struct FaultRule {
    bool byNumber = false;
    std::size_t key = 0;        // kind, or 1-based request number
    std::size_t nthOfKind = 0;  // with a kind: only its N-th request (1-based); 0: every one
    Fault fault;
};
// Throws std::invalid_argument with a readable reason.
FaultRule parseFaultRule(const std::string& text);
void addToPlan(FaultPlan& plan, const FaultRule& rule);

}  // namespace sim
