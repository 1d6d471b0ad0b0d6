// Watches who opens and closes the adapter's pty node, so that the virtual
// adapter can let its own side of the line go once the program has opened it
// and then see each last close, as a real adapter's line sees a hang-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace sim {

class LineWatch {
public:
    // `heldByAdapter`: descriptors of the node the adapter holds now.
    // `letGo` runs once, at the first open by anyone else; `hangsUp` tells
    // whether a last close now would lower the modem lines (HUPCL set).
    LineWatch(const std::string& nodePath, int heldByAdapter, std::function<void()> letGo,
              std::function<bool()> hangsUp);
    ~LineWatch();
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    bool watching() const { return inotify_ >= 0; }
    // Last closes of the node, after the adapter let it go, with HUPCL set.
    std::size_t hangUps() const { return hangUps_.load(); }
    // Waits until every open and close so far has been counted.
    void settle() const;

private:
    void run();
    bool handleEvents();

    int inotify_ = -1;
    int wake_ = -1;
    int open_;
    bool letGoDone_ = false;
    std::function<void()> letGo_;
    std::function<bool()> hangsUp_;
    std::atomic<std::size_t> hangUps_{0};
    std::thread thread_;
};

}  // namespace sim
