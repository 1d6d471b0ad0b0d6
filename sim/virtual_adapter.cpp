// Serving loop, reply shaping and frame handlers of the virtual adapter.
#include "virtual_adapter.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "framing.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// A host write crosses the tty layer in one piece, so after the first read
// only bytes already waiting belong to the burst: a zero-time check, because
// every request would pay any wait here (a 30 us wait tripled the round trip).
constexpr auto kBurstSettle = std::chrono::microseconds(0);
// Longest a reader of the record waits for the adapter to fall idle.
constexpr auto kIdleWaitLimit = std::chrono::seconds(2);
// Above the library's update-loop transmitter.
constexpr int kRealTimePriority = 20;
// Longest an update reply is held back for the host's next write.
constexpr auto kHeldReplyLimit = std::chrono::seconds(1);
// With no host on the line the master reports hang-up continuously; back off.
constexpr auto kHungUpBackoff = std::chrono::milliseconds(5);

bool readableWithin(int fd, std::chrono::nanoseconds wait) {
    pollfd p{fd, POLLIN, 0};
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    return ::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN);
}

}  // namespace

VirtualAdapter::VirtualAdapter() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    handlers_[kind::kConfigBaudrate] = &VirtualAdapter::handleConfigBaudrate;
    handlers_[kind::kReset] = &VirtualAdapter::handleReset;
    handlers_[kind::kPingStart] = &VirtualAdapter::handlePingStart;
    handlers_[kind::kDriveAdd] = &VirtualAdapter::handleDriveAdd;
    handlers_[kind::kDriveGeneric] = &VirtualAdapter::handleDriveFrame;
    handlers_[kind::kDriveConfigCan] = &VirtualAdapter::handleDriveFrame;
    handlers_[kind::kBegin] = &VirtualAdapter::handleBegin;
    handlers_[kind::kEnd] = &VirtualAdapter::handleEnd;
    handlers_[kind::kUpdate] = &VirtualAdapter::handleUpdate;
}

VirtualAdapter::~VirtualAdapter() {
    stop();
    ::close(wakeFd_);
}

void VirtualAdapter::restartCounts() {
    requestCount_ = 0;
    for (auto& count : kindCounts_) count = 0;
}

void VirtualAdapter::start() {
    if (thread_.joinable()) return;
    restartCounts();
    stopRequested_ = false;
    std::uint64_t drained;
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    serving_ = link_.isOpen();
    if (!serving_) return;
    thread_ = std::thread(&VirtualAdapter::serve, this);
    sched_param param{};
    param.sched_priority = kRealTimePriority;
    realTime_ = pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param) == 0;
}

void VirtualAdapter::stop() {
    if (!thread_.joinable()) return;
    stopRequested_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    serving_ = false;
}

bool VirtualAdapter::letLineGoOnceOpened() {
    lineWatch_ = std::make_unique<LineWatch>(
        slavePath(), 1, [this] { link_.closeSlave(); }, [this] { return lineHangsUpOnLastClose(); });
    return lineWatch_->watching();
}

bool VirtualAdapter::letLineGoNow() {
    link_.closeSlave();
    // Watched from after the adapter's own close, so the count starts at none.
    lineWatch_ = std::make_unique<LineWatch>(
        slavePath(), 0, [] {}, [this] { return lineHangsUpOnLastClose(); });
    return lineWatch_->watching();
}

bool VirtualAdapter::lineHangsUpOnLastClose() const {
    termios line{};
    return tcgetattr(link_.masterFd(), &line) == 0 && (line.c_cflag & HUPCL) != 0;
}

std::size_t VirtualAdapter::lineHangUps() const {
    if (!lineWatch_) return 0;
    lineWatch_->settle();
    return lineWatch_->hangUps();
}

std::vector<WireEvent> VirtualAdapter::record() const {
    const auto lock = lockWhenIdle();
    return log_.events();
}

std::vector<WireEvent> VirtualAdapter::requestEvents() const {
    const auto lock = lockWhenIdle();
    return log_.only(Direction::Request);
}

std::vector<Bytes> VirtualAdapter::requests() const { return bytesOf(Direction::Request); }

std::vector<Bytes> VirtualAdapter::replies() const { return bytesOf(Direction::Reply); }

std::vector<Bytes> VirtualAdapter::bytesOf(Direction direction) const {
    const auto lock = lockWhenIdle();
    std::vector<Bytes> out;
    for (auto& event : log_.only(direction)) out.push_back(std::move(event.bytes));
    return out;
}

void VirtualAdapter::clearRecord() {
    const auto lock = lockWhenIdle();
    log_.clear();
    restartCounts();
}

std::unique_lock<std::mutex> VirtualAdapter::lockWhenIdle() const {
    const auto deadline = Clock::now() + kIdleWaitLimit;
    std::unique_lock<std::mutex> lock(exchangeMutex_);
    while (!idle() && Clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
    return lock;
}

// Nothing unread on the line and no burst in hand (or nobody serving it).
// The line is looked at first: the serving thread marks a burst in hand
// before it reads, so bytes gone from the line are then still accounted for.
// poll, unlike a count of unread bytes, also sees bytes the kernel has not yet
// passed on from the host's write.
bool VirtualAdapter::idle() const {
    if (!serving_) return true;
    const int fd = link_.masterFd();
    if (fd < 0) return true;
    pollfd line{fd, POLLIN, 0};
    if (::poll(&line, 1, 0) > 0 && (line.revents & POLLIN)) return false;
    return !burstInHand_;
}

void VirtualAdapter::serve() {
    // Latency and piece gaps are set in microseconds; the default 50 us timer
    // slack would stretch each of them noticeably.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Bytes burst;
    while (!stopRequested_ && (link_.isOpen() || replugWhenDue())) {
        burst.clear();
        Bytes lastReply;
        if (waitForBurst(burst)) {
            for (const Bytes& request : splitBurst(burst, registeredDrives_))
                if (link_.isOpen() && !stopRequested_) lastReply = handleRequest(request);
        }
        burstInHand_ = false;
        const bool afterUpdateReply = !lastReply.empty() && lastReply[0] == kind::kUpdate;
        if (afterUpdateReply && update_.flooding()) floodUntilHostWrites(lastReply);
        if (afterUpdateReply && update_.streaming()) streamUntilHostWrites();
    }
    serving_ = false;
}

// Blocks until the host writes something (or stop), then gathers the whole burst.
bool VirtualAdapter::waitForBurst(Bytes& burst) {
    pollfd fds[2] = {{link_.masterFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return false;
    if (fds[1].revents & POLLIN) return false;
    if (fds[0].revents & POLLIN) {
        burstInHand_ = true;  // before the read, so the bytes are never unaccounted for
        const ReadOutcome outcome = link_.readAvailable(burst);
        if (outcome == ReadOutcome::Data) {
            collectRestOfBurst(burst);
            return true;
        }
        if (outcome == ReadOutcome::Nothing) return false;
    }
    pauseUnlessStopped(kHungUpBackoff);
    return false;
}

void VirtualAdapter::collectRestOfBurst(Bytes& burst) {
    const int fd = link_.masterFd();
    while (readableWithin(fd, kBurstSettle) && link_.readAvailable(burst) == ReadOutcome::Data) {
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(incompleteGraceMs_.load());
    // Not readable before the deadline means the deadline passed or the host
    // hung up: either way the rest is not coming (and a hung-up line would
    // make this loop spin).
    while (looksIncomplete(burst, registeredDrives_) && Clock::now() < deadline &&
           readableWithin(fd, deadline - Clock::now()))
        link_.readAvailable(burst);
}

Bytes VirtualAdapter::handleRequest(const Bytes& request) {
    std::lock_guard<std::mutex> lock(exchangeMutex_);
    log_.add(Direction::Request, request, Clock::now());
    const std::size_t number = ++requestCount_;
    const std::size_t ofItsKind = request[0] <= kind::kLast ? ++kindCounts_[request[0]] : 0;
    // Fallen silent: taken in and recorded, handed to no handler, answered never.
    if (silence_.takeRequest()) return {};
    // A reply that carries a held one along takes no fault of its own: with a
    // join rule that stays, replies go out in pairs.
    const std::optional<Fault> fault = held_ ? std::nullopt : faults_.take(request[0], number, ofItsKind);
    Bytes reply = dispatch(request);
    if (held_) {
        sendWithHeldReply(reply);
        return reply;
    }
    const ReplyPlan plan = shapeReply(reply, fault);
    if (plan.holdForNext) {
        held_ = HeldReply{plan.pieces.front(), plan.carrierCut};
        return reply;
    }
    if (plan.vanish) {
        vanish();
        return {};
    }
    if (plan.unplug) {
        unplug(plan.replugAfter);
        return {};
    }
    if (request[0] == kind::kUpdate && update_.holdingReplies()) waitForHostToWrite();
    if (plan.signalNumber != 0 && sendSignal_) sendSignal_(plan.signalNumber);
    sendReply(plan);
    return reply;
}

// Until the host's next bytes are on the line, stop() or kHeldReplyLimit.
void VirtualAdapter::waitForHostToWrite() {
    pollfd fds[2] = {{link_.masterFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kHeldReplyLimit).count();
    ::poll(fds, 2, int(ms));
}

// Copies of `reply`, back to back or update_.floodGap() apart, for as long as
// the host writes nothing (or, flooding through its writes, with its requests
// served between them) and the switch stays on. Each copy is recorded.
void VirtualAdapter::floodUntilHostWrites(const Bytes& reply) {
    const int fd = link_.masterFd();
    while (!stopRequested_ && update_.flooding() && link_.isOpen()) {
        pollfd fds[2] = {{fd, POLLIN | POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 || (fds[1].revents & POLLIN) || (fds[0].revents & POLLHUP)) return;
        if (fds[0].revents & POLLIN) {
            if (!update_.floodsThroughHostWrites()) return;
            Bytes burst;
            if (!waitForBurst(burst)) return;
            for (const Bytes& request : splitBurst(burst, registeredDrives_))
                if (link_.isOpen() && !stopRequested_) handleRequest(request);
            burstInHand_ = false;
            continue;
        }
        if (!(fds[0].revents & POLLOUT)) continue;
        std::lock_guard<std::mutex> lock(exchangeMutex_);
        if (!link_.writeAll(reply)) return;
        log_.add(Direction::Reply, reply, Clock::now());
        if (!pauseUnlessStopped(update_.floodGap())) return;
    }
}

// Bytes 8 in blocks of a tty buffer's size, each written as soon as the line
// takes it, for as long as the host writes nothing and the switch stays on.
void VirtualAdapter::streamUntilHostWrites() {
    const Bytes block(4096, kind::kUpdate);
    const int fd = link_.masterFd();
    while (!stopRequested_ && update_.streaming() && link_.isOpen()) {
        pollfd fds[2] = {{fd, POLLIN | POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 || (fds[1].revents & POLLIN) || (fds[0].revents & (POLLIN | POLLHUP))) return;
        if (!(fds[0].revents & POLLOUT)) continue;
        const ssize_t written = ::write(fd, block.data(), block.size());
        if (written > 0) update_.noteStreamed(std::size_t(written));
    }
}

Bytes VirtualAdapter::dispatch(const Bytes& request) {
    const std::uint8_t k = request[0];
    const Handler handler = isKnownKind(k) ? handlers_[k] : nullptr;
    return handler ? (this->*handler)(request) : refuse(k);
}

void VirtualAdapter::sendReply(const ReplyPlan& plan) {
    if (plan.pieces.empty()) return;
    if (!pauseUnlessStopped(std::chrono::microseconds(latencyUs_.load()) + plan.delayBefore)) return;
    Bytes written;
    const auto firstWrite = Clock::now();
    // Whether the host's next request came while this reply was being written.
    const auto hostWroteAgain = [this] { return readableWithin(link_.masterFd(), std::chrono::nanoseconds(0)); };
    const bool hostWroteBefore = plan.pieces.size() > 1 && hostWroteAgain();
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        if (i > 0 && !pauseUnlessStopped(plan.pauseBefore(i))) break;
        if (i > 0 && i + 1 == plan.pieces.size() && !hostWroteBefore && hostWroteAgain()) ++repliesOverrun_;
        if (!link_.writeAll(plan.pieces[i])) break;
        written.insert(written.end(), plan.pieces[i].begin(), plan.pieces[i].end());
    }
    if (!written.empty()) log_.add(Direction::Reply, std::move(written), firstWrite);
}

// The held reply and `reply` (cut as the join rule says, when it is of the
// held one's kind) in one write, recorded as the two replies they are.
void VirtualAdapter::sendWithHeldReply(const Bytes& reply) {
    const HeldReply held = std::move(*held_);
    held_.reset();
    Bytes carried = reply;
    const bool sameKind = !held.bytes.empty() && !reply.empty() && held.bytes[0] == reply[0];
    if (sameKind && held.carrierCut >= 0 && std::size_t(held.carrierCut) < carried.size())
        carried.resize(std::size_t(held.carrierCut));
    if (!pauseUnlessStopped(std::chrono::microseconds(latencyUs_.load()))) return;
    Bytes both = held.bytes;
    both.insert(both.end(), carried.begin(), carried.end());
    const auto written = Clock::now();
    if (!link_.writeAll(both)) return;
    if (!held.bytes.empty()) log_.add(Direction::Reply, held.bytes, written);
    if (!carried.empty()) log_.add(Direction::Reply, std::move(carried), written);
}

// Sleeps on the wake fd so stop() cuts delays short; false if stopping.
bool VirtualAdapter::pauseUnlessStopped(std::chrono::microseconds duration) {
    if (duration.count() > 0) {
        pollfd p{wakeFd_, POLLIN, 0};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::ppoll(&p, 1, &ts, nullptr);
    }
    return !stopRequested_;
}

// Like unplugging the adapter: the host's next write fails and reads see EIO/EOF.
void VirtualAdapter::vanish() { link_.close(); }

// The node goes before the line hangs up, so that a host that sees the hang-up
// finds no node left to open again until the adapter is back.
void VirtualAdapter::unplug(std::chrono::milliseconds replugAfter) {
    if (plugHooks_.unplugged) plugHooks_.unplugged();
    link_.close();
    unplugged_ = true;
    replugAsked_ = false;
    if (replugAfter.count() >= 0) replugAt_ = Clock::now() + replugAfter;
    else replugAt_.reset();
}

void VirtualAdapter::plugInAgain() {
    if (!unplugged_) return;  // a wake left behind would cut the next pauses short
    replugAsked_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// With a replug due: waits for it (stop() cuts the wait short), then plugs the
// adapter in again on a new line, as after power-on (the default data rate, no
// drive registered, no update loop); its drives keep what they hold.
bool VirtualAdapter::replugWhenDue() {
    if (!unplugged_) return false;
    constexpr auto kLongestPause = std::chrono::microseconds(std::chrono::seconds(1));
    while (!replugAsked_ && !(replugAt_ && Clock::now() >= *replugAt_)) {
        auto wait = kLongestPause;
        if (replugAt_)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(*replugAt_ - Clock::now()));
        if (!pauseUnlessStopped(std::max(wait, std::chrono::microseconds(0)))) return false;
    }
    // The wake that asked for it must not cut later pauses short.
    std::uint64_t drained;
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    if (stopRequested_) return false;
    unplugged_ = false;
    replugAt_.reset();
    {
        std::lock_guard<std::mutex> lock(exchangeMutex_);
        link_.reopen();
        held_.reset();
        canDataRateMbps_ = kDefaultCanDataRateMbps;
        forgetRegisteredDrives();
        update_.stop();
    }
    if (plugHooks_.replugged) plugHooks_.replugged(link_.slavePath());
    return link_.isOpen();
}

Bytes VirtualAdapter::handleConfigBaudrate(const Bytes& request) {
    if (!hasLength(request, kShortFrameLength)) return refuse(kind::kConfigBaudrate);
    const int rate = request[1];
    if (rate != 1 && rate != 2 && rate != 5 && rate != 8) return refuse(kind::kConfigBaudrate);
    canDataRateMbps_ = rate;
    return accept(kind::kConfigBaudrate);
}

Bytes VirtualAdapter::handleReset(const Bytes& request) {
    if (!hasLength(request, kShortFrameLength)) return refuse(kind::kReset);
    canDataRateMbps_ = kDefaultCanDataRateMbps;
    forgetRegisteredDrives();
    update_.stop();
    return accept(kind::kReset);
}

}  // namespace sim
