// The output seam: std::cout by default, else a per-thread stream whose
// flushed pieces go to the callback a program set. The default path adds
// nothing between the library and std::cout (no lock, no copy), so what a
// program sees there is what a plain std::cout gives.
#include "tessel/output.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <utility>

namespace orv {

namespace {

struct Seam {
    std::mutex lock;  // held while the callback runs: its calls never overlap
    SourcedOutputCallback callback;
    std::atomic<bool> redirected{false};
};

// The innermost OutputSourceScope of this thread; nullptr: none.
thread_local const std::string* scopeSource = nullptr;

// Never destroyed: threads may print while the process ends, and a thread's
// own stream hands over its last piece when that thread ends.
Seam& seam() {
    static Seam* const instance = new Seam;
    return *instance;
}

void setCallback(SourcedOutputCallback callback) {
    Seam& s = seam();
    SourcedOutputCallback previous;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        previous = std::exchange(s.callback, std::move(callback));
        s.redirected = static_cast<bool>(s.callback);
    }
    // `previous` goes here, outside the lock: what it holds may take locks of its own.
}

void deliver(const std::string& piece, std::string_view source, bool standardError) {
    Seam& s = seam();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.callback) {
        // Set back to the default while this thread was writing its piece.
        std::ostream& standard = standardError ? std::cerr : std::cout;
        standard.write(piece.data(), std::streamsize(piece.size()));
        standard.flush();
        return;
    }
    try {
        s.callback(piece, OutputSource{source});
    } catch (...) {  // NOLINT(bugprone-empty-catch): a library line must never end the program
    }
}

// Collects what one thread writes and hands it over at each flush.
class PieceBuffer : public std::streambuf {
public:
    explicit PieceBuffer(bool standardError) : standardError_(standardError) {}
    ~PieceBuffer() override { handOver(); }
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;

    // The adapter the piece under way is about (until it is handed over).
    void nameSource(const std::string& adapter) { source_.assign(adapter); }

protected:
    int overflow(int character) override {
        if (character == traits_type::eof()) return traits_type::not_eof(character);
        piece_.push_back(char(character));
        return character;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        piece_.append(text, size_t(count));
        return count;
    }
    int sync() override {
        handOver();
        return 0;
    }

private:
    void handOver() {
        if (piece_.empty()) return;
        std::string_view source = source_;
        if (source.empty() && scopeSource != nullptr) source = *scopeSource;
        deliver(piece_, source, standardError_);
        piece_.clear();
        source_.clear();
    }

    const bool standardError_;
    std::string piece_;
    std::string source_;
};

struct ThreadStreams {
    PieceBuffer outBuffer{false};
    PieceBuffer errBuffer{true};
    std::ostream out{&outBuffer};
    std::ostream err{&errBuffer};
};

ThreadStreams& threadStreams() {
    thread_local ThreadStreams streams;
    return streams;
}

}  // namespace

void setOutputCallback(OutputCallback callback) {
    if (!callback) {
        setCallback(SourcedOutputCallback());
        return;
    }
    setCallback([plain = std::move(callback)](std::string_view text, const OutputSource&) { plain(text); });
}

void setSourcedOutputCallback(SourcedOutputCallback callback) { setCallback(std::move(callback)); }

OutputSourceScope::OutputSourceScope(std::string adapter) : adapter_(std::move(adapter)), previous_(scopeSource) {
    scopeSource = &adapter_;
}

OutputSourceScope::~OutputSourceScope() { scopeSource = previous_; }

void setOutputStream(std::ostream& stream) {
    setCallback([&stream](std::string_view text, const OutputSource&) {
        stream.write(text.data(), std::streamsize(text.size()));
        stream.flush();
    });
}

void silenceOutput() {
    setCallback([](std::string_view, const OutputSource&) {});
}

void restoreStandardOutput() { setCallback(SourcedOutputCallback()); }

bool outputIsStandard() { return !seam().redirected.load(); }

std::ostream& libraryOut() {
    if (!seam().redirected.load()) return std::cout;
    return threadStreams().out;
}

std::ostream& libraryErr() {
    if (!seam().redirected.load()) return std::cerr;
    return threadStreams().err;
}

std::ostream& libraryOutFrom(const std::string& adapter) {
    if (!seam().redirected.load()) return std::cout;
    ThreadStreams& streams = threadStreams();
    streams.outBuffer.nameSource(adapter);
    return streams.out;
}

std::ostream& libraryErrFrom(const std::string& adapter) {
    if (!seam().redirected.load()) return std::cerr;
    ThreadStreams& streams = threadStreams();
    streams.errBuffer.nameSource(adapter);
    return streams.err;
}

}  // namespace orv
