// The library's lines, for Python: the library prints through its output
// seam (output.h), and the module points the seam at one of the sinks here,
// so std::cout is left to Python and to everything else in the process. A
// sink never touches Python and never waits for the interpreter lock.
#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "bindings.h"
#include "tessel/output.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

// The seam calls a sink under its own lock,
// from the thread that printed: the caller's thread, which may or may not
// hold the interpreter lock, or one of the update loop's threads. So a sink
// never touches Python and never waits for the interpreter lock: a Python
// thread that holds it may be waiting, in a call that keeps the lock (a
// Tessel dropped by the garbage collector ends its loop), for a thread that
// prints. Lines for logging are queued instead and handed over by a thread
// that holds the interpreter lock: the caller of a library call as soon as
// that call returns (ReleasedCall), the main thread between two bytecodes
// (a pending call), and flush_library_lines().

// Joins the pieces the seam hands over into lines, each thread's on its own
// (a piece ends at a flush: the progress bar's pieces have no newline). Used
// under the seam's lock only.
class LineJoiner {
public:
    // Calls `complete` with each line the piece ends, its "\n" included.
    template <typename Complete>
    void add(std::string_view piece, Complete complete) {
        const std::thread::id writer = std::this_thread::get_id();
        std::string& partial = partial_[writer];
        for (char character : piece) {
            partial.push_back(character);
            if (character != '\n') continue;
            complete(partial);
            partial.clear();
        }
        if (partial.empty()) partial_.erase(writer);
    }

private:
    std::unordered_map<std::thread::id, std::string> partial_;
};

// Standard error for the library's lines, where a line that repeats the one
// before is written once: a loop that fails the same way every cycle (an
// unplugged adapter) says so once, not a hundred times a second.
class StderrLines {
public:
    void add(std::string_view piece) {
        joiner_.add(piece, [this](const std::string& line) {
            if (line == lastLine_) return;
            std::cerr.write(line.data(), std::streamsize(line.size()));
            std::cerr.flush();
            lastLine_ = line;
        });
    }

private:
    LineJoiner joiner_;
    std::string lastLine_;
};

// The library's lines for the logger `tessel`, at level INFO, in the order
// they were printed. At most MAX_QUEUED_LINES wait; older ones give way.
class LoggingLines {
public:
    static constexpr size_t MAX_QUEUED_LINES = 10000;

    // The seam's sink: queues the lines a piece completes. No Python here.
    void add(std::string_view piece) {
        bool queued = false;
        joiner_.add(piece, [this, &queued](const std::string& line) {
            std::lock_guard<std::mutex> hold(lock_);
            if (lines_.size() >= MAX_QUEUED_LINES) lines_.pop_front();
            lines_.emplace_back(line, 0, line.size() - 1);  // without its "\n"
            queued = true;
        });
        if (queued) scheduleHandOver();
    }

    // Logs the queued lines; only with the interpreter lock held. One thread
    // at a time hands over (a handler that lets the lock go lets another
    // thread in), so the lines keep their order.
    void handOver() noexcept {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (handingOver_ || lines_.empty()) return;
            handingOver_ = true;
        }
        const py::error_scope errorOnItsWay;  // set aside and put back as it was
        for (;;) {
            std::deque<std::string> taken;
            {
                std::lock_guard<std::mutex> hold(lock_);
                taken.swap(lines_);
                if (taken.empty()) {
                    handingOver_ = false;
                    return;
                }
            }
            for (const std::string& line : taken) log(line);
        }
    }

    // Once the interpreter is on its way out no hand-over is scheduled any more.
    void stopScheduling() { exiting_ = true; }

private:
    static int pendingHandOver(void* lines) {
        auto* self = static_cast<LoggingLines*>(lines);
        self->scheduled_ = false;
        self->handOver();
        return 0;
    }

    // The main thread runs pending calls between two bytecodes, with the
    // interpreter lock; scheduling one takes neither that lock nor a thread state.
    void scheduleHandOver() {
        if (exiting_ || scheduled_.exchange(true)) return;
        if (Py_AddPendingCall(&LoggingLines::pendingHandOver, this) != 0) scheduled_ = false;
    }

    static void log(const std::string& line) noexcept {
        try {
            // The drive's diagnostic text is the drive's bytes: not always UTF-8.
            const auto text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(line.data(), py::ssize_t(line.size()), "backslashreplace"));
            if (!text) throw py::error_already_set();
            py::module_::import("logging").attr("getLogger")("tessel").attr("info")(text);
        } catch (py::error_already_set& error) {
            // Ctrl-C that came while a handler ran: given back to the program,
            // which gets it at its next bytecode as if it came then.
            if (error.matches(PyExc_KeyboardInterrupt)) {
                PyErr_SetInterrupt();
                return;
            }
            error.discard_as_unraisable("logging a line of the Tessel library");
        } catch (...) {  // NOLINT(bugprone-empty-catch): a line that cannot be logged is dropped
        }
    }

    LineJoiner joiner_;  // under the seam's lock
    std::mutex lock_;    // guards lines_ and handingOver_; never held while Python runs
    std::deque<std::string> lines_;
    bool handingOver_ = false;
    std::atomic<bool> scheduled_{false};
    std::atomic<bool> exiting_{false};
};

// Never destroyed: the loop's threads may still print while the process ends.
LoggingLines& loggingLines() {
    static LoggingLines* const lines = new LoggingLines;
    return *lines;
}

StderrLines& stderrLines() {
    static StderrLines* const lines = new StderrLines;
    return *lines;
}

void libraryOutputToLogging() {
    orv::setOutputCallback([](std::string_view piece) { loggingLines().add(piece); });
}

// By default the library's lines go to the logger `tessel`. A tool whose
// standard output carries results sends them to standard error instead, a
// repeated line once; false gives them back to the logger.
void libraryOutputToStderr(bool enabled) {
    if (!enabled) {
        libraryOutputToLogging();
        return;
    }
    orv::setOutputCallback([](std::string_view piece) { stderrLines().add(piece); });
}

// The library's own way: its lines on standard output.
void libraryOutputToStdout() { orv::restoreStandardOutput(); }

}  // namespace

void handOverLibraryLines() noexcept { loggingLines().handOver(); }

void bindOutput(py::module_& m) {
    m.def("library_output_to_stdout", &libraryOutputToStdout,
          "Puts the library's lines on standard output, as the C++ library writes them.");
    m.def(
        "flush_library_lines", []() { loggingLines().handOver(); },
        "Hands the library's lines written so far to the logger `tessel` (at level INFO), now; lines "
        "also reach it by themselves as soon as the call that printed them returns, or, printed by the "
        "update loop's threads, when the main thread next runs Python code.");
    m.def("library_output_to_stderr", &libraryOutputToStderr, py::arg("enabled") = true,
          "Sends the library's lines to standard error (a line that repeats the one before once), or, with "
          "False, back to the logger `tessel`.");
    libraryOutputToLogging();
    // Lines printed once the interpreter has begun to end are not scheduled for
    // logging any more; those queued until then are logged first.
    py::module_::import("atexit").attr("register")(py::cpp_function([]() {
        loggingLines().stopScheduling();
        loggingLines().handOver();
    }));
}

}  // namespace tessel_python
