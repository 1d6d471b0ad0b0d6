// Test-side stand-in for the host's serial port: opens the pty slave the way
// the host does (non-blocking, raw) and reads replies by waiting for quiet.
// Header-only and kept out of tessel_sim: it exists for tests, not the adapter.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire.h"

namespace sim::testing {

class HostPort {
public:
    explicit HostPort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~HostPort() { ::close(fd_); }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    int fd() const { return fd_; }

    // One write() per request, as the host does; returns write()'s result.
    ssize_t send(const Bytes& request) { return ::write(fd_, request.data(), request.size()); }

    // Every read() result until nothing arrives for `quiet` after a chunk (or
    // `limit` passes). The first chunk is waited for up to `limit`, so a busy
    // machine delays a reply without losing it.
    std::vector<Bytes> receiveChunks(std::chrono::milliseconds quiet = std::chrono::milliseconds(50),
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        std::vector<Bytes> chunks;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto wait =
                chunks.empty()
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    : quiet;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN)) break;
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            chunks.emplace_back(buffer, buffer + n);
        }
        return chunks;
    }

    Bytes receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(50),
                  std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        Bytes all;
        for (const auto& chunk : receiveChunks(quiet, limit)) all.insert(all.end(), chunk.begin(), chunk.end());
        return all;
    }

    Bytes exchange(const Bytes& request) {
        send(request);
        return receive();
    }

private:
    int fd_ = -1;
};

}  // namespace sim::testing
