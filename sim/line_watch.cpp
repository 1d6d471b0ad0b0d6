// Open and close events of the pty node through inotify, counted from the
// descriptors the adapter held when the watch began.
#include "line_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace sim {

// On failure inotify_ is left at -1 and no thread starts, so watching() is false and hangUps()
// stays 0.
LineWatch::LineWatch(const std::string& nodePath, int heldByAdapter, std::function<void()> letGo,
                     std::function<bool()> hangsUp)
    : open_(heldByAdapter), letGo_(std::move(letGo)), hangsUp_(std::move(hangsUp)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0 ||
        ::inotify_add_watch(inotify_, nodePath.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        if (inotify_ >= 0) ::close(inotify_);
        inotify_ = -1;
        return;
    }
    // Started last, once both descriptors and the watch exist, because run() uses them at once.
    // Both callbacks are called on this thread.
    thread_ = std::thread(&LineWatch::run, this);
}

LineWatch::~LineWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // The thread polls without a timeout, so this write is what wakes it; join() would
        // otherwise wait for ever.
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

void LineWatch::settle() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int queued = 1;
    // FIONREAD gives the bytes still queued in inotify; 0 means the thread has read them all,
    // though perhaps not yet counted them.
    while (inotify_ >= 0 && std::chrono::steady_clock::now() < deadline && ::ioctl(inotify_, FIONREAD, &queued) == 0 &&
           queued > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the last batch read is counted
}

void LineWatch::run() {
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) return;
        if ((fds[0].revents & POLLIN) && !handleEvents()) return;
    }
}

bool LineWatch::handleEvents() {
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
    // A failed read, such as EAGAIN, keeps the thread going; only a read of 0 bytes ends it.
    if (got <= 0) return got < 0;
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events vary in size: len is the length of the name that follows the fixed part.
        at += ssize_t(sizeof(inotify_event) + event->len);
        if (event->mask & IN_OPEN) {
            ++open_;
            if (!letGoDone_) {
                letGoDone_ = true;
                letGo_();
            }
        } else if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
            --open_;
            // With one descriptor held at the start, a host's open makes 2, the adapter's own
            // close 1 and the host's close 0, which counts if hangsUp_() agrees.
            if (open_ == 0 && letGoDone_ && hangsUp_()) ++hangUps_;
        }
    }
    return true;
}

}  // namespace sim
