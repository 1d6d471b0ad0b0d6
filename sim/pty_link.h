// The adapter's end of a pseudo-terminal. Keeps the master and one slave fd
// open for its whole life so a host closing its own slave never hangs up the
// master. Never touches termios: the line settings belong to the host.
#pragma once

#include <atomic>
#include <string>

#include "wire.h"

namespace sim {

enum class ReadOutcome { Data, Nothing, HungUp };

class PtyLink {
public:
    PtyLink();  // throws std::system_error if no pty can be made
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    int masterFd() const { return master_.load(); }
    int slaveFd() const { return slave_.load(); }
    const std::string& slavePath() const { return slavePath_; }
    bool isOpen() const { return masterFd() >= 0; }

    // Appends everything readable right now without blocking.
    ReadOutcome readAvailable(Bytes& out);
    // One write() for the whole buffer; only falls back to more writes if the
    // kernel takes less, which for replies this small means the host is not reading.
    bool writeAll(const Bytes& bytes);
    void close();
    // Lets go of the adapter's own slave descriptor: from then on the line is
    // hung up whenever the host has no descriptor of its own open on it.
    void closeSlave();
    // Closes both ends and opens a new pair, as a device plugged in again gets
    // a new line: slavePath() then names the new slave. Throws as the
    // constructor does. Only while nobody else uses the link.
    void reopen();

private:
    void open();

    std::atomic<int> master_{-1};
    std::atomic<int> slave_{-1};
    std::string slavePath_;
};

}  // namespace sim
