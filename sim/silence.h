// An adapter that stops answering: from a chosen request on (or from now) it
// takes every request in, records it and answers none, as an adapter whose
// firmware hung; its bus's drives get nothing more from it. The other
// adapters of a run go on: each has its own switch.
#pragma once

#include <atomic>
#include <cstddef>

namespace sim {

class AdapterSilence {
public:
    // Answers the first `requests` requests counted from now, then none.
    void afterRequests(std::size_t requests);
    // None from the next request on.
    void now() { afterRequests(0); }
    // Answers again.
    void lift() { silentFrom_ = kNever; }
    bool silent() const;
    // Counts one request taken in; true when it goes unanswered.
    bool takeRequest();

private:
    static constexpr std::size_t kNever = ~std::size_t{0};
    std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> silentFrom_{kNever};
};

}  // namespace sim
