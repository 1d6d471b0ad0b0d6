// The output seam: what the library and the upload engine print reaches the
// callback or stream a program set, byte for byte what std::cout gets by
// default and in the same pieces its flushes make, from the thread that
// printed; silenced or redirected, std::cout is left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drive_option.h"
#include "support.h"
#include "tessel/output.h"
#include "tessel/tessel.h"
#include "tessel/uploader.h"

using namespace testsupport;

namespace {

// The seam's pieces, as a callback collects them, with the thread of each.
// It takes no lock of its own: the seam promises that its calls never
// overlap, and the test reads the pieces once no thread prints any more. Its
// counters are relaxed, so that they order nothing: a call that overlaps
// another is counted, and under ThreadSanitizer its writes are a race.
class PieceCollector {
public:
    PieceCollector() : caller_(std::this_thread::get_id()) {
        orv::setOutputCallback([this](std::string_view piece) {
            if (inside_.fetch_add(1, std::memory_order_relaxed) != 0) overlaps_.fetch_add(1, std::memory_order_relaxed);
            pieces_.emplace_back(piece);
            threads_.push_back(std::this_thread::get_id());
            if (threads_.back() != caller_) fromOtherThreads_.fetch_add(1, std::memory_order_relaxed);
            inside_.fetch_sub(1, std::memory_order_relaxed);
        });
    }
    ~PieceCollector() { orv::restoreStandardOutput(); }
    PieceCollector(const PieceCollector&) = delete;
    PieceCollector& operator=(const PieceCollector&) = delete;

    const std::vector<std::string>& pieces() const { return pieces_; }
    const std::vector<std::thread::id>& threads() const { return threads_; }
    int overlaps() const { return overlaps_.load(std::memory_order_relaxed); }
    // Safe to read while threads print.
    int fromOtherThreads() const { return fromOtherThreads_.load(std::memory_order_relaxed); }

private:
    const std::thread::id caller_;
    std::atomic<int> inside_{0};
    std::atomic<int> overlaps_{0};
    std::atomic<int> fromOtherThreads_{0};
    std::vector<std::string> pieces_;
    std::vector<std::thread::id> threads_;
};

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    return text;
}

Bytes twoPageImage() {
    Bytes image(3000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 7);
    return image;
}

// Construction, scan, drive commands, the diagnostic's own lines, an
// unanswered reset, an upload and an upload that fails in its first page:
// every kind of line the caller's thread prints. Returns the pieces that
// std::cout's flushes make of them.
std::vector<std::string> printEveryKindOfLine(AdapterBench& bench) {
    bench.adapter.bus().addDrive(10);
    std::vector<std::string> expected;
    {
        orv::Tessel tessel(orv::CAN_BAUD_1M, true, bench.folder.roots());
        expected = {"[TESSEL] Tessel library version: v2.1\n", "[TESSEL] Creating Tessel object.\n",
                    "Could not execute command 'setserial " + bench.folder.roots().dev +
                        "/ttyACM0 low_latency'. Communication in low-speed mode.\n",
                    "[TESSEL] Reset successfull!\n", "[TESSEL] Tessel ready.\n"};

        EXPECT_EQ(tessel.ping(), std::vector<uint16_t>{10});
        expected.insert(expected.end(), {"[TESSEL] Starting pinging drives...\n", "[TESSEL] Found drives.\n",
                                         "[TESSEL] 1: ID = 10 (0xa)\n"});
        EXPECT_TRUE(tessel.configDx45Blink(10));
        bench.adapter.faults().onKind(4, sim::Fault::status0());
        EXPECT_FALSE(tessel.configDx45Blink(10));
        expected.insert(expected.end(),
                        {"[TESSEL] LEDs blining at ID = 10\n", "[TESSEL] Blinking failed at ID = 10\n"});
        EXPECT_TRUE(tessel.setupDx45Diagnostic(10));
        expected.insert(expected.end(),
                        {"[TESSEL] Library version: v2.1\n", "[TESSEL] DIAG at ID = 10: Dx45 virtual drive OK\n"});
        bench.adapter.faults().onKind(9, sim::Fault::silent());
        EXPECT_FALSE(tessel.reset());
        expected.insert(expected.end(),
                        {"[USB] Did not receive response from USB Device.\n", "[TESSEL] Reset failed!\n"});

        bench.adapter.bus().addDrive(sim::parseDriveOption("20:bootloader"));
        bench.adapter.bus().addDrive(sim::parseDriveOption("21:bootloader"));
        const Bytes image = twoPageImage();
        orv::Uploader uploader(&tessel, image.data(), image.size());
        EXPECT_TRUE(uploader.perform(20, true));
        expected.insert(expected.end(), {"[TESSEL] Detecting bootloader mode...\n", "[TESSEL] Bootloader detected!\n",
                                         progressBar(1, 2), progressBar(2, 2)});
        // Requests from here: the data rate, init, page program, the first chunk.
        bench.adapter.clearRecord();
        bench.adapter.faults().onRequest(4, sim::Fault::status0());
        EXPECT_FALSE(uploader.perform(21, true));
        expected.insert(expected.end(), {"[TESSEL] Detecting bootloader mode...\n", "[TESSEL] Bootloader detected!\n",
                                         "\n", "[TESSEL] Sending Page 0 failed!", "\n"});
    }
    return expected;
}

enum class Seam { Standard, Callback, Stream };

TEST(OutputSeam, EveryLineReachesTheSeamAsStdCoutWouldHaveIt) {
    for (Seam seam : {Seam::Standard, Seam::Callback, Seam::Stream}) {
        SCOPED_TRACE(int(seam));
        AdapterBench bench;
        CoutCapture cout;
        std::ostringstream stream;
        std::optional<PieceCollector> collector;
        if (seam == Seam::Callback) collector.emplace();
        if (seam == Seam::Stream) orv::setOutputStream(stream);
        const std::vector<std::string> expected = printEveryKindOfLine(bench);
        orv::restoreStandardOutput();

        switch (seam) {
            case Seam::Standard: EXPECT_EQ(cout.text(), joined(expected)); break;
            case Seam::Callback:
                EXPECT_EQ(collector->pieces(), expected);
                for (std::thread::id writer : collector->threads()) EXPECT_EQ(writer, std::this_thread::get_id());
                EXPECT_EQ(cout.text(), "");
                break;
            case Seam::Stream:
                EXPECT_EQ(stream.str(), joined(expected));
                EXPECT_EQ(cout.text(), "");
                break;
        }
    }
}

// The transmitter's line for each update frame the adapter did not take
// reaches the callback from the transmitter's own thread, a whole line a
// call, beside the caller's lines.
TEST(OutputSeam, TheLoopThreadsLinesComeFromTheirThreadWholeAndNotToStdCout) {
    const std::string failedWrite = "[USB] Writing to USB Device failed. Device Unavailable!\n";
    AdapterBench bench;
    bench.adapter.bus().addDrive(10);
    CoutCapture cout;
    PieceCollector collector;
    {
        orv::Tessel tessel(orv::CAN_BAUD_1M, true, bench.folder.roots());
        ASSERT_TRUE(tessel.addDx45(10));
        bool begun = false;
        for (int attempt = 0; attempt < 3 && !begun; ++attempt) begun = tessel.begin();
        ASSERT_TRUE(begun);
        ASSERT_TRUE(eventually([&] { return tessel.loopFigures().framesWritten >= 3; }));
        bench.adapter.faults().onKind(8, sim::Fault::vanish());
        ASSERT_TRUE(eventually([&] { return tessel.loopFigures().failedWrites >= 3; }));
        // The caller prints while the transmitter does ("Cannot run 'reset'
        // in update mode."), until the transmitter has printed five lines more.
        const int before = collector.fromOtherThreads();
        while (collector.fromOtherThreads() < before + 5) ASSERT_FALSE(tessel.reset());
        EXPECT_TRUE(tessel.end());
    }
    orv::restoreStandardOutput();  // the loop's threads are gone; now the pieces can be read
    EXPECT_EQ(collector.overlaps(), 0);
    const std::vector<std::string>& pieces = collector.pieces();
    const std::vector<std::thread::id>& threads = collector.threads();
    std::size_t fromTheLoop = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].find('\n'), pieces[i].size() - 1) << "one whole line a piece: " << pieces[i];
        if (threads[i] != std::this_thread::get_id()) {
            EXPECT_EQ(pieces[i], failedWrite);
            ++fromTheLoop;
        }
    }
    EXPECT_GE(fromTheLoop, 3u);
    EXPECT_EQ(pieces.back(), "[TESSEL] Ending auto update loop mode\n");
    EXPECT_EQ(cout.text(), "");
}

// Silenced, the library writes nowhere, while the program's own std::cout
// goes on as before; restored, the library's lines are on std::cout again.
TEST(OutputSeam, SilencedTheLibraryLeavesStdCoutAloneUntilRestored) {
    AdapterBench bench;
    bench.adapter.bus().addDrive(10);
    CoutCapture cout;
    orv::silenceOutput();
    orv::Tessel tessel(orv::CAN_BAUD_1M, true, bench.folder.roots());
    EXPECT_FALSE(orv::outputIsStandard());
    std::cout << "the program's own line" << std::endl;
    EXPECT_EQ(tessel.ping(), std::vector<uint16_t>{10});
    bench.adapter.faults().onKind(9, sim::Fault::silent());
    EXPECT_FALSE(tessel.reset());
    EXPECT_EQ(cout.text(), "the program's own line\n");

    orv::restoreStandardOutput();
    EXPECT_TRUE(orv::outputIsStandard());
    EXPECT_TRUE(tessel.reset());
    EXPECT_EQ(cout.text(), "the program's own line\n[TESSEL] Reset successfull!\n");
}

// The lines before the process ends for want of an adapter go through the
// seam too: the reason (standard error by default) and the not-found line.
TEST(OutputSeamDeathTest, TheLinesBeforeTheEndForWantOfAnAdapterGoThroughTheSeam) {
    AdapterBench bench;
    orv::Tessel first(orv::CAN_BAUD_1M, false, bench.folder.roots());
    bench.adapter.stop();  // no adapter thread while the death test forks
    EXPECT_EXIT(
        {
            orv::setOutputCallback(
                [](std::string_view piece) { std::fprintf(stderr, "seam: %.*s", int(piece.size()), piece.data()); });
            orv::Tessel second(orv::CAN_BAUD_1M, false, bench.folder.roots());
        },
        testing::ExitedWithCode(255),
        "^seam: \\[TESSEL\\] Tessel library version: v2\\.1\nseam: \\[TESSEL\\] Creating Tessel object\\.\n"
        "seam: \\[USB\\] [^\n]*/ttyACM0 is in use by [^\n]*\n"
        "seam: \\[USB\\] Device not found! Try re-plugging the device!\n$");
    bench.adapter.clearRecord();
    bench.adapter.start();
}

}  // namespace
