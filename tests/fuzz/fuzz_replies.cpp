// Fuzzes the replies the library judges: the bus scan reply, the pass-through
// reply, the drive commands' replies (the diagnostic's text included) and the
// update reply handed to the drives. One Tessel object, made once, talks over
// a pty whose adapter end this harness answers: each request is answered with
// the reply the input chose. Every result is checked against the rules for
// replies, computed here from the bytes the link actually received, so a
// reply the kernel happened to split cannot raise a false alarm.
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <poll.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "pty_link.h"
#include "support.h"
#include "tessel/tessel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kFirstDrive = 10;
constexpr int kDrives = orv::MAX_UPDATE_DRIVES;
constexpr std::size_t kMaxReply = 600;  // a little beyond the link's 512-byte buffer
constexpr int kRecordSize = 36;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "replies fuzz: %s\n", what.c_str());
    std::abort();
}

void sleepUs(long us) {
    const timespec t{0, us * 1000};
    nanosleep(&t, nullptr);
}

// The adapter end: answers a request with the reply armed for it. While the
// harness sets up, a request with no reply armed gets its kind and status 1;
// afterwards it gets nothing, so an answer can never turn up late for a
// request that was already given up. A request is taken as complete after
// 300 us without more bytes.
class Responder {
public:
    explicit Responder(sim::PtyLink& pty) : pty_(pty), thread_([this] { serve(); }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void endSetUp() { settingUp_ = false; }

    void arm(const Bytes& reply) {
        std::lock_guard<std::mutex> hold(mutex_);
        armed_ = reply;
        requests_.clear();
    }
    // Waits (at most `limit`) until a request has been taken in, then
    // disarms and returns the requests taken in since arm().
    std::vector<Bytes> disarm(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        taken_.wait_for(hold, limit, [this] { return !requests_.empty(); });
        armed_.reset();
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd watch{pty_.masterFd(), POLLIN, 0};
            if (::poll(&watch, 1, 20) <= 0) continue;
            Bytes request;
            for (;;) {
                const std::size_t before = request.size();
                pty_.readAvailable(request);
                if (request.size() == before) break;
                sleepUs(300);
            }
            if (request.empty()) continue;
            std::lock_guard<std::mutex> hold(mutex_);
            requests_.push_back(request);
            if (armed_) {
                if (!armed_->empty()) pty_.writeAll(*armed_);
                armed_.reset();
            } else if (settingUp_) {
                pty_.writeAll({request[0], 1});
            }
            taken_.notify_all();
        }
    }

    sim::PtyLink& pty_;
    std::mutex mutex_;
    std::condition_variable taken_;
    std::optional<Bytes> armed_;
    std::vector<Bytes> requests_;
    std::atomic<bool> settingUp_{true};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Rig {
    sim::PtyLink pty;
    std::optional<testsupport::DiscoveryFolder> folder{std::in_place, pty.slavePath()};
    Responder responder{pty};
    std::unique_ptr<orv::Tessel> tessel;

    Rig() {
        testsupport::CoutCapture quiet;
        tessel = std::make_unique<orv::Tessel>(orv::CAN_BAUD_1M, true, folder->roots());
        // The process ends without destroying the rig, so the discovery
        // folder, needed only to open the adapter, is removed right away.
        folder.reset();
        for (int i = 0; i < kDrives; ++i) {
            if (!tessel->addDx45(std::uint16_t(kFirstDrive + i))) fail("set-up: drive not added");
        }
        responder.endSetUp();
    }
};

Rig& rig() {
    static Rig* instance = new Rig;  // lives as long as the process
    return *instance;
}

// What the link received, as the library saw it.
Bytes received(const orv::Tessel& tessel) {
    return Bytes(tessel.usb->rxBuffer, tessel.usb->rxBuffer + tessel.usb->bytesReceived);
}

std::uint8_t at(const Bytes& bytes, std::size_t i) { return i < bytes.size() ? bytes[i] : 0; }

std::uint16_t le16(const Bytes& bytes, std::size_t i) { return std::uint16_t(at(bytes, i) | (at(bytes, i + 1) << 8)); }

Bytes replyFrom(fuzz::FuzzInput& in) {
    Bytes reply = in.bytes(kMaxReply);
    if (reply.empty()) reply.push_back(0);  // no reply at all only costs time
    return reply;
}

// Runs one operation against an armed reply, with its output captured; drops
// whatever an earlier operation left on the line first.
// `sends`: whether the operation must write a request; if not, a short wait
// suffices to catch one it should not have written.
template <typename Operation>
std::vector<Bytes> exchange(const Bytes& reply, std::string& output, bool sends, Operation operation) {
    Rig& r = rig();
    tcflush(r.tessel->usb->fd, TCIFLUSH);
    r.responder.arm(reply);
    {
        testsupport::CoutCapture capture;
        operation();
        output = capture.text();
    }
    return r.responder.disarm(std::chrono::milliseconds(sends ? 2000 : 5));
}

std::string describe(const std::vector<Bytes>& requests) {
    std::string text = std::to_string(requests.size()) + " request(s):";
    for (const Bytes& request : requests) text += " [" + testsupport::toHex(request) + "]";
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void fuzzScan(fuzz::FuzzInput& in) {
    orv::Tessel& tessel = *rig().tessel;
    std::vector<std::uint16_t> ids;
    std::string output;
    exchange(replyFrom(in), output, true, [&] { ids = tessel.ping(); });
    const Bytes got = received(tessel);

    std::vector<std::uint16_t> expected;
    bool invalid = false;
    // Only a reply of the scan's own kind carries ids.
    if (!got.empty() && got[0] == orv::BUS_FRAME_PING_START) {
        for (int i = 0; i < tessel.maxDevices; ++i) {
            const std::uint16_t id = le16(got, 1 + 2 * std::size_t(i));
            if (id == 0) break;
            expected.push_back(id);
            if (id > 2047) {
                invalid = true;
                break;
            }
        }
    }
    const std::vector<std::uint16_t> result = invalid ? std::vector<std::uint16_t>{} : expected;
    if (ids != result) {
        std::string listed;
        for (std::uint16_t id : ids) listed += " " + std::to_string(id);
        fail("scan listed [" + listed + " ] for the reply [" + testsupport::toHex(got) + "]");
    }
    for (std::size_t n = 0; n < expected.size(); ++n) {
        std::ostringstream line;
        line << "[TESSEL] " << n + 1 << ": ID = " << expected[n] << " (0x" << std::hex << expected[n] << ")\n";
        if (!contains(output, line.str())) fail("scan line missing: " + line.str());
    }
    if (invalid != contains(output, "Probably two or more drives share same ID.")) fail("invalid-id text");
    if ((std::cout.flags() & std::ios::basefield) != std::ios::dec) fail("std::cout left in hexadecimal");
}

std::uint8_t driveTimeoutByte(int timeoutMs) { return timeoutMs < 3 ? 1 : std::uint8_t(timeoutMs - 3); }

void fuzzPassThrough(fuzz::FuzzInput& in) {
    orv::Tessel& tessel = *rig().tessel;
    static const int kTimeouts[] = {0, 1, 2, 3, 50, 258, 259, 500, 1000};
    const int timeoutMs = kTimeouts[in.below(sizeof kTimeouts / sizeof kTimeouts[0])];
    const std::uint16_t driveId = le16(in.bytes(2), 0);
    const int length = int(in.below(65));
    Bytes payload = in.bytes(std::size_t(length));
    payload.resize(std::size_t(length), 0);
    const Bytes reply = replyFrom(in);

    constexpr std::size_t kAnswerRoom = 80;
    constexpr char kUntouched = char(0xEE);
    char answer[kAnswerRoom];
    std::memset(answer, kUntouched, sizeof answer);
    bool ok = false;
    std::string output;
    const auto requests = exchange(reply, output, true, [&] {
        ok = tessel.sengGenericFDCanFrame(driveId, length, reinterpret_cast<const char*>(payload.data()), answer,
                                          timeoutMs);
    });
    const Bytes got = received(tessel);

    if (requests.size() != 1 || requests[0].size() != 69)
        fail("pass-through request is not one 69-byte frame: " + describe(requests));
    const Bytes& request = requests[0];
    const Bytes header{4, std::uint8_t(length), driveTimeoutByte(timeoutMs), std::uint8_t(driveId & 0xFF),
                       std::uint8_t(driveId >> 8)};
    if (!std::equal(header.begin(), header.end(), request.begin())) fail("pass-through header");
    if (!std::equal(payload.begin(), payload.end(), request.begin() + 5)) fail("pass-through payload");

    const bool expectedOk = got.size() >= 2 && got[0] == 4 && got[1] == 1 && got.size() <= 66;
    if (ok != expectedOk) fail("pass-through verdict differs from the reply's kind, status and length");
    const std::size_t copied = ok ? got.size() - 2 : 0;
    if (copied > 0 && std::memcmp(answer, got.data() + 2, copied) != 0) fail("answer is not the reply's tail");
    for (std::size_t i = copied; i < kAnswerRoom; ++i) {
        if (answer[i] != kUntouched) fail("answer buffer written beyond the drive's answer");
    }
}

struct Command {
    const char* okLine;
    const char* failLine;
};

void fuzzDriveCommand(fuzz::FuzzInput& in) {
    orv::Tessel& tessel = *rig().tessel;
    const unsigned which = in.below(10);
    // Registered drives, one beyond them and any id at all.
    const std::uint8_t pick = in.byte();
    const std::uint16_t driveId = pick < 200 ? std::uint16_t(kFirstDrive + pick % (kDrives + 1)) : le16(in.bytes(2), 0);
    const std::uint8_t argument = in.byte();
    const Bytes reply = replyFrom(in);

    orv::Dx45* drive = nullptr;
    for (orv::Dx45& d : tessel.dx45s) {
        if (d.canId == driveId) {
            drive = &d;
            break;
        }
    }
    const orv::Dx45Mode_E modeBefore = drive ? drive->getControlMode() : orv::IDLE;
    const orv::Dx45Mode_E newMode = orv::Dx45Mode_E(argument % 5);

    bool ok = false;
    std::string output;
    const bool sends = !(which == 3 && drive == nullptr);
    const auto requests = exchange(reply, output, sends, [&] {
        switch (which) {
            case 0: ok = tessel.configDx45Blink(driveId); break;
            case 1: ok = tessel.controlDx45Enable(driveId, true); break;
            case 2: ok = tessel.controlDx45Enable(driveId, false); break;
            case 3: ok = tessel.controlDx45Mode(driveId, newMode); break;
            case 4: ok = tessel.controlDx45SetEncoderZero(driveId); break;
            case 5: ok = tessel.configDx45SetCurrentLimit(driveId, float(argument) / 8); break;
            case 6: ok = tessel.configDx45Can(driveId, argument, orv::CAN_BAUD_2M, argument); break;
            case 7: ok = tessel.configDx45Save(driveId); break;
            case 8: ok = tessel.setupDx45Diagnostic(driveId); break;
            default: ok = tessel.setupDx45Calibration(driveId); break;
        }
    });
    const Bytes got = received(tessel);

    if (which == 3 && drive == nullptr) {
        if (ok || !requests.empty()) fail("mode change for an unregistered drive was sent or succeeded");
        return;
    }
    if (requests.size() != 1 || requests[0].size() != sizeof(orv::GenericDx45Frame_t)) {
        fail("drive command is not one 37-byte frame: " + describe(requests));
    }
    const bool replied = !got.empty();
    bool expectedOk = replied && at(got, 1) == 1;
    if (which == 5) expectedOk = expectedOk && got[0] == orv::BUS_FRAME_DRIVE_GENERIC;
    if (which == 2) expectedOk = expectedOk && drive != nullptr;
    if (which == 8) expectedOk = replied;
    if (ok != expectedOk) fail("drive command verdict differs from the reply (command " + std::to_string(which) + ")");

    if (which == 3) {
        const orv::Dx45Mode_E modeAfter = drive->getControlMode();
        if (modeAfter != (ok ? newMode : modeBefore)) fail("control mode does not follow the drive's answer");
    }
    if (which == 8 && replied) {
        // The text runs from byte 2 to the first zero, never past the reply.
        std::string text;
        for (std::size_t i = 2; i < got.size() && got[i] != 0; ++i) text += char(got[i]);
        const std::string line = "[TESSEL] DIAG at ID = " + std::to_string(driveId) + ": " + text + "\n";
        if (!contains(output, line)) fail("diagnostic line is not the drive's text");
    }
}

struct Measured {
    std::uint16_t statusWord;
    float position, velocity, torque;
};

bool sameBits(const Measured& a, const Measured& b) {
    return a.statusWord == b.statusWord && std::memcmp(&a.position, &b.position, 4) == 0 &&
           std::memcmp(&a.velocity, &b.velocity, 4) == 0 && std::memcmp(&a.torque, &b.torque, 4) == 0;
}

Measured measuredOf(const orv::Dx45& drive) {
    return {drive.getStatusWord(), drive.getPosition(), drive.getVelocity(), drive.getTorque()};
}

// The record of `bytes` from `start` on (36 bytes, which the caller made sure are there).
Measured recordAt(const Bytes& bytes, std::size_t start, std::uint16_t& id, std::uint8_t& frameId) {
    const Bytes record(bytes.begin() + long(start), bytes.begin() + long(start) + kRecordSize);
    id = le16(record, 0);
    frameId = record[3];
    Measured m;
    m.statusWord = le16(record, 4);
    std::memcpy(&m.position, &record[7], 4);
    std::memcpy(&m.velocity, &record[11], 4);
    std::memcpy(&m.torque, &record[15], 4);
    return m;
}

// Where the update replies of one read lie, by the receiver's rules: a read of
// exactly one whole reply's length is that reply; any other read is split at
// each update kind byte followed by the first drive's id (as much of it as the
// read holds); a read that begins with another byte holds replies only from
// the first such start whose id bytes all came.
std::vector<std::pair<std::size_t, std::size_t>> replySpans(const Bytes& got, std::size_t drives,
                                                            std::uint16_t firstId) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const auto startsAt = [&](std::size_t offset) {
        if (got[offset] != orv::BUS_FRAME_UPDATE) return false;
        if (offset + 1 < got.size() && got[offset + 1] != (firstId & 0xFF)) return false;
        if (offset + 2 < got.size() && got[offset + 2] != (firstId >> 8)) return false;
        return true;
    };
    std::size_t from = 0;
    if (got.empty()) return spans;
    if (got[0] != orv::BUS_FRAME_UPDATE) {
        from = 1;
        while (from + 3 <= got.size() && !startsAt(from)) ++from;
        if (from + 3 > got.size()) return spans;
    }
    if (got.size() - from == 1 + std::size_t(kRecordSize) * drives) return {{from, got.size()}};
    std::size_t begin = from;
    for (std::size_t offset = from + 1; offset < got.size(); ++offset) {
        if (!startsAt(offset)) continue;
        spans.emplace_back(begin, offset);
        begin = offset;
    }
    spans.emplace_back(begin, got.size());
    return spans;
}

// The receiver thread's body, run once on this thread: the reply waits on the
// line before it starts, and the responder asks it to stop once the line is
// read empty, so exactly one reply is handed out.
void fuzzUpdateReply(fuzz::FuzzInput& in) {
    Rig& r = rig();
    orv::Tessel& tessel = *r.tessel;
    Bytes reply = in.bytes(kMaxReply);
    if (reply.empty()) reply.push_back(orv::BUS_FRAME_UPDATE);

    std::vector<Measured> before;
    for (const orv::Dx45& d : tessel.dx45s) before.push_back(measuredOf(d));

    const int hostFd = tessel.usb->fd;
    tcflush(hostFd, TCIFLUSH);
    r.pty.writeAll(reply);
    auto waiting = [hostFd] {
        int count = 0;
        ioctl(hostFd, TIOCINQ, &count);
        return count;
    };
    for (int tries = 0; waiting() < int(reply.size()); ++tries) {
        if (tries > 2000) return;  // the pty never delivered; not the library's fault
        sleepUs(50);
    }
    tessel.shouldStopReceiver = false;
    // The stopper runs before the receiver starts, so it cannot miss the
    // moment the line is read empty; the receiver then still waits out its
    // quiet window, and finds the stop request when that reply is handed out.
    std::atomic<bool> stopperRunning{false};
    std::thread stopper([&] {
        stopperRunning = true;
        while (waiting() > 0) sleepUs(20);
        tessel.shouldStopReceiver = true;
    });
    while (!stopperRunning) std::this_thread::yield();
    tessel.receive();
    stopper.join();

    // Each drive holds the last record that came whole within one reply with
    // its id and the response identifier, or what it held before.
    // The read took the whole reply (it was all waiting), up to the buffer's
    // 512 bytes; the link's buffer itself may have been cleared since by a
    // second read that found nothing before the stop request was seen.
    const Bytes got(reply.begin(),
                    reply.begin() + long(std::min(reply.size(), std::size_t(UsbDevice::RX_BUFFER_SIZE))));
    std::vector<Measured> expected = before;
    for (const auto& [begin, end] : replySpans(got, tessel.dx45s.size(), tessel.dx45s[0].canId)) {
        for (std::size_t i = 0; i < tessel.dx45s.size(); ++i) {
            const std::size_t start = begin + 1 + std::size_t(kRecordSize) * i;
            if (start + std::size_t(kRecordSize) > end) break;
            std::uint16_t id = 0;
            std::uint8_t frameId = 0;
            const Measured record = recordAt(got, start, id, frameId);
            if (id == tessel.dx45s[i].canId && frameId == orv::FRAME_RESPONSE) expected[i] = record;
        }
    }
    for (std::size_t i = 0; i < tessel.dx45s.size(); ++i) {
        if (!sameBits(measuredOf(tessel.dx45s[i]), expected[i])) {
            fail("drive " + std::to_string(i) + " does not hold what its record says");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    switch (in.below(4)) {
        case 0: fuzzScan(in); break;
        case 1: fuzzPassThrough(in); break;
        case 2: fuzzDriveCommand(in); break;
        default: fuzzUpdateReply(in); break;
    }
    return 0;
}
