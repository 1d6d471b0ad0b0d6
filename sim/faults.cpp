// Fault rules, their command-line form, and how a fault reshapes a reply.
#include "faults.h"

#include "option_text.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// Picks the fault that applies to a request and turns the handler's reply into pieces and pauses
// to write. Rules start as text: parseFaultRule reads one and addToPlan files it in a FaultPlan
// under a request number or a kind. For a request, take returns at most one matching fault, and
// shapeReply builds the ReplyPlan from it. The rule list is the state shared between calls and is
// guarded by the plan's mutex; parsing and shaping work on their arguments alone.
constexpr std::uint8_t kOversizeFiller = 0xEE;

// Steps to the next kind and wraps after the last. With kLast at 9, kind 4 becomes 5 and kind 9
// becomes 9 % 9 + 1 = 1.
std::uint8_t differentKind(std::uint8_t original) { return static_cast<std::uint8_t>(original % kind::kLast + 1); }

std::vector<Bytes> splitIntoPieces(const Bytes& reply, int requested) {
    // Clamped to 1..reply.size(), so no piece is empty unless the reply itself is; an empty reply
    // yields one empty piece.
    const std::size_t count =
        std::clamp<std::size_t>(requested < 1 ? 1 : requested, 1, std::max<std::size_t>(reply.size(), 1));
    std::vector<Bytes> pieces;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Dividing the bytes left by the pieces left makes the last piece take the whole rest: 10
        // bytes in 3 pieces become 3, 3 and 4.
        const std::size_t length = (reply.size() - offset) / (count - i);
        pieces.emplace_back(reply.begin() + offset, reply.begin() + offset + length);
        offset += length;
    }
    return pieces;
}

// 130 bytes at 64 give 64, 64 and 2; 128 bytes give two packets with no empty one after them. A
// packetSize of 0 would keep the loop from advancing, so the caller passes at least 1.
std::vector<Bytes> splitIntoPackets(const Bytes& reply, std::size_t packetSize) {
    std::vector<Bytes> packets;
    for (std::size_t offset = 0; offset < reply.size(); offset += packetSize)
        packets.emplace_back(reply.begin() + offset, reply.begin() + std::min(reply.size(), offset + packetSize));
    return packets;
}

}  // namespace

ReplyPlan shapeReply(const Bytes& reply, const std::optional<Fault>& fault) {
    ReplyPlan plan;
    if (!fault) {
        plan.pieces.push_back(reply);
        return plan;
    }
    Bytes shaped = reply;
    switch (fault->type) {
        case FaultType::Silent: return plan;
        case FaultType::Vanish: plan.vanish = true; return plan;
        case FaultType::Unplug:
            plan.unplug = true;
            plan.replugAfter = std::chrono::milliseconds(fault->delayMs);
            return plan;
        case FaultType::Late: plan.delayBefore = std::chrono::milliseconds(fault->delayMs); break;
        case FaultType::Signal:
            plan.signalNumber = fault->signalNumber;
            plan.delayBefore = std::chrono::milliseconds(fault->delayMs);
            break;
        case FaultType::Pieces:
            plan.pieces = splitIntoPieces(reply, fault->pieces);
            plan.gapBefore.assign(plan.pieces.size(), std::chrono::microseconds(fault->gapUs));
            return plan;
        case FaultType::UsbPackets:
            plan.pieces = splitIntoPackets(reply, std::max<std::size_t>(fault->packetSize, 1));
            plan.delayBefore = std::chrono::milliseconds(fault->delayMs);
            plan.gapBefore.assign(plan.pieces.size(), std::chrono::microseconds(0));
            for (int packet : fault->gapBeforePackets)
                if (packet > 1 && std::size_t(packet) <= plan.pieces.size())
                    plan.gapBefore[std::size_t(packet) - 1] = std::chrono::microseconds(fault->gapUs);
            return plan;
        case FaultType::Join:
            plan.pieces.emplace_back(reply.begin(), reply.begin() + long(std::min(fault->joinCut, reply.size())));
            plan.holdForNext = true;
            plan.carrierCut = fault->carrierCut;
            return plan;
        case FaultType::OtherKind:
            if (!shaped.empty()) shaped[0] = fault->otherKind ? fault->otherKind : differentKind(shaped[0]);
            break;
        case FaultType::Status0:
            if (shaped.size() > 1) shaped[1] = kStatusRefused;
            break;
        case FaultType::Oversize:
            if (shaped.size() < fault->oversizeLength) shaped.resize(fault->oversizeLength, kOversizeFiller);
            break;
    }
    plan.pieces.push_back(std::move(shaped));
    return plan;
}

void FaultPlan::onKind(std::uint8_t kind, const Fault& fault, std::size_t nthOfKind) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({false, kind, nthOfKind, fault});
}

void FaultPlan::onRequest(std::size_t requestNumber, const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({true, requestNumber, 0, fault});
}

void FaultPlan::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

std::optional<Fault> FaultPlan::take(std::uint8_t kind, std::size_t requestNumber, std::size_t kindNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = takeFirst(true, requestNumber, 0)) return fault;
    if (kindNumber > 0)
        if (auto fault = takeFirst(false, kind, kindNumber)) return fault;
    return takeFirst(false, kind, 0);
}

std::optional<Fault> FaultPlan::takeFirst(bool byNumber, std::size_t key, std::size_t nthOfKind) {
    auto rule = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) {
        return r.byNumber == byNumber && r.key == key && r.nthOfKind == nthOfKind;
    });
    if (rule == rules_.end()) return std::nullopt;
    Fault fault = rule->fault;
    if (!fault.persistent) rules_.erase(rule);
    return fault;
}

namespace {

// SIZE/GAP_US/P+P+...: packets of SIZE bytes, GAP_US before the listed packets.
Fault parseUsbPackets(const std::string& arg) {
    // "64/1000/8+9" gives size 64, a gap of 1000 us and packets 8 and 9.
    const auto fields = splitOn(arg, '/');
    if (fields.size() != 3) throw std::invalid_argument("usb wants SIZE/GAP_US/PACKET[+PACKET...], not '" + arg + "'");
    const std::size_t size = parseNumber(fields[0], "packet size", 4096, 0);
    if (size == 0) throw std::invalid_argument("usb packet size must be at least 1");
    const int gap = static_cast<int>(parseNumber(fields[1], "gap", LONG_MAX, 0));
    std::vector<int> packets;
    for (const std::string& packet : splitOn(fields[2], '+'))
        packets.push_back(static_cast<int>(parseNumber(packet, "packet number", 4096, 0)));
    return Fault::usbPackets(size, gap, packets);
}

// CUT[/CARRIER_CUT]: bytes of this reply, and of the next one written with it.
Fault parseJoin(const std::string& arg) {
    const auto fields = splitOn(arg, '/');
    if (arg.empty() || fields.size() > 2) throw std::invalid_argument("join wants CUT[/NEXT_CUT], not '" + arg + "'");
    const std::size_t cut = parseNumber(fields[0], "join cut", 4096, 0);
    const long carrier = fields.size() == 2 ? long(parseNumber(fields[1], "join next cut", 4096, 0)) : -1;
    return Fault::join(cut, carrier);
}

// NAME[/MS]: the signal by name (INT or SIGINT) or number, and the reply's delay.
Fault parseSignal(const std::string& arg) {
    static const std::pair<const char*, int> kNames[] = {
        {"INT", SIGINT},   {"TERM", SIGTERM}, {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
        {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"CONT", SIGCONT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
    const auto fields = splitOn(arg, '/');
    if (arg.empty() || fields.size() > 2) throw std::invalid_argument("signal wants NAME[/MS], not '" + arg + "'");
    std::string name = fields[0];
    if (name.rfind("SIG", 0) == 0) name = name.substr(3);
    int number = 0;
    for (const auto& [known, value] : kNames)
        if (name == known) number = value;
    if (number == 0) number = static_cast<int>(parseNumber(fields[0], "signal", 64, 0));
    if (number == 0) throw std::invalid_argument("signal 0 is no signal");
    const int delay = fields.size() == 2 ? static_cast<int>(parseNumber(fields[1], "delay", LONG_MAX, 0)) : 0;
    return Fault::signal(number, delay);
}

Fault parseAction(const std::string& action) {
    const auto eq = action.find('=');
    const std::string name = action.substr(0, eq);
    const std::string arg = eq == std::string::npos ? "" : action.substr(eq + 1);
    if (name == "silent") return Fault::silent();
    if (name == "status0") return Fault::status0();
    if (name == "vanish") return Fault::vanish();
    if (name == "unplug")
        return Fault::unplug(arg.empty() ? -1 : static_cast<int>(parseNumber(arg, "replug delay", INT_MAX, 0)));
    if (name == "late") return Fault::late(static_cast<int>(parseNumber(arg, "delay", LONG_MAX, 0)));
    if (name == "oversize")
        return arg.empty() ? Fault::oversize() : Fault::oversize(parseNumber(arg, "length", LONG_MAX, 0));
    if (name == "other-kind")
        return Fault::otherKindReply(arg.empty() ? 0
                                                 : static_cast<std::uint8_t>(parseNumber(arg, "kind", LONG_MAX, 0)));
    if (name == "pieces") {
        const auto slash = arg.find('/');
        const int count = static_cast<int>(parseNumber(arg.substr(0, slash), "piece count", LONG_MAX, 0));
        const int gap = slash == std::string::npos
                            ? 1000
                            : static_cast<int>(parseNumber(arg.substr(slash + 1), "gap", LONG_MAX, 0));
        return Fault::inPieces(count, gap);
    }
    if (name == "usb") return parseUsbPackets(arg);
    if (name == "join") return parseJoin(arg);
    if (name == "signal") return parseSignal(arg);
    throw std::invalid_argument("unknown fault '" + name + "'");
}

}  // namespace

FaultRule parseFaultRule(const std::string& text) {
    const auto parts = splitOn(text, ':');
    if (parts.size() < 2 || parts.size() > 3)
        throw std::invalid_argument("fault '" + text + "' is not TARGET:ACTION[:once|:always]");
    FaultRule rule;
    const std::string& target = parts[0];
    rule.byNumber = !target.empty() && target[0] == '@';
    const auto at = target.find('@');
    const bool nthOfKind = !rule.byNumber && at != std::string::npos;
    const char* const kTargets = "' is neither a kind 1..9, K@N (the N-th request of kind K) nor @N, with N >= 1";
    rule.key = parseNumber(rule.byNumber ? target.substr(1) : target.substr(0, at), "fault target", LONG_MAX, 0);
    if (nthOfKind) {
        rule.nthOfKind = parseNumber(target.substr(at + 1), "fault target", LONG_MAX, 0);
        if (rule.nthOfKind == 0) throw std::invalid_argument("fault target '" + target + kTargets);
    }
    const bool validKind = rule.key <= kind::kLast && isKnownKind(static_cast<std::uint8_t>(rule.key));
    if (rule.byNumber ? rule.key == 0 : !validKind) throw std::invalid_argument("fault target '" + target + kTargets);
    rule.fault = parseAction(parts[1]);
    if (parts.size() == 3) {
        if (parts[2] != "once" && parts[2] != "always")
            throw std::invalid_argument("fault repeat '" + parts[2] + "' is neither once nor always");
        rule.fault.persistent = parts[2] == "always";
    }
    return rule;
}

void addToPlan(FaultPlan& plan, const FaultRule& rule) {
    if (rule.byNumber) plan.onRequest(rule.key, rule.fault);
    else plan.onKind(static_cast<std::uint8_t>(rule.key), rule.fault, rule.nthOfKind);
}

}  // namespace sim
