// Pseudo-terminal plumbing for the virtual adapter.
#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sim {

namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The exchange leaves -1 behind before the close, so a second call finds nothing to close and
// cannot hit a descriptor number the kernel has since handed out again.
void closeFd(std::atomic<int>& fd) {
    const int old = fd.exchange(-1);
    if (old >= 0) ::close(old);
}

}  // namespace

PtyLink::PtyLink() { open(); }

// Closing comes first because open() overwrites both descriptors without closing them. If open()
// throws, the link stays closed and isOpen() is false.
void PtyLink::reopen() {
    close();
    open();
}

void PtyLink::open() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) throwErrno("posix_openpt");
    master_ = master;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        // Saved first, since the close may change errno. The master is closed by hand because a
        // throwing constructor runs no destructor.
        const int err = errno;
        closeFd(master_);
        throw std::system_error(err, std::generic_category(), "pty set-up");
    }
    slavePath_ = name;
    // Non-blocking on the master via fcntl only: file status flags, not line settings.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Works only after unlockpt() above: a locked slave cannot be opened.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        const int err = errno;
        closeFd(master_);
        throw std::system_error(err, std::generic_category(), "open pty slave");
    }
    slave_ = slave;
}

PtyLink::~PtyLink() { close(); }

// Appends to `out` without clearing it. A hang-up met after some bytes is reported as Data; the
// next call then returns HungUp.
ReadOutcome PtyLink::readAvailable(Bytes& out) {
    const int fd = masterFd();
    if (fd < 0) return ReadOutcome::HungUp;
    bool got = false;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got ? ReadOutcome::Data : ReadOutcome::Nothing;
        // EIO (or EOF): no slave side open; only possible once our own slave is closed.
        return got ? ReadOutcome::Data : ReadOutcome::HungUp;
    }
}

// False can also mean that part of the buffer has gone out. If the kernel takes 6 of 10 bytes,
// `done` is 6 and the next write offers the last 4.
bool PtyLink::writeAll(const Bytes& bytes) {
    const int fd = masterFd();
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // The 100 ms limit is for each wait, not the whole buffer: every full line met starts
            // a new one.
            if (::poll(&p, 1, 100) <= 0) return false;
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

void PtyLink::closeSlave() { closeFd(slave_); }

void PtyLink::close() {
    closeFd(slave_);
    closeFd(master_);
}

}  // namespace sim
