// Python bindings of the Tessel library: one module, tessel._tessel, that
// mirrors the C++ names so the library's documentation carries over. It must
// never let the library end the interpreter, and every call that waits for the
// adapter runs without the interpreter lock, so the update loop's threads and
// other Python threads go on meanwhile. The library itself knows nothing of
// Python; nothing here changes what it does on the wire.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "monotonicClock.h"
#include "tessel/firmwareImage.h"
#include "tessel/tessel.h"
#include "tessel/uploader.h"
#include "tesselHandle.h"

namespace py = pybind11;

using tessel_python::AdapterCall;
using tessel_python::imageBytes;
using tessel_python::onAdapter;
using tessel_python::ReleasedCall;
using tessel_python::TesselHandle;

namespace {

// The serial link's own words when discovery finds nothing it can open.
const char* const DEVICE_NOT_FOUND = "[USB] Device not found! Try re-plugging the device!";
constexpr int MAX_PASS_THROUGH_PAYLOAD = int(orv::wire::MAX_CAN_PAYLOAD);

// --- The library's lines -----------------------------------------------------
// The library prints through its output seam (output.h). The module points the
// seam at one of the sinks below, so std::cout is left to Python and to
// everything else in the process. The seam calls a sink under its own lock,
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

// --- The exception family -----------------------------------------------------
// The exceptions are Python classes of tessel.errors (TesselError and one
// subclass per kind of failure), so that they carry docstrings and attributes
// like any Python exception; the bindings raise them by name.

py::str textOf(const std::string& text);

// The class `name` of tessel.errors; only with the interpreter lock held.
// The module is kept for the process's life, as pybind11 keeps its classes.
py::object errorClass(const char* name) {
    static const py::handle errors = py::module_::import("tessel.errors").release();
    return errors.attr(name);
}

// Raises tessel.errors.`name` with `text` as its message.
[[noreturn]] void raiseError(const char* name, const std::string& text) {
    PyErr_SetObject(errorClass(name).ptr(), textOf(text).ptr());
    throw py::error_already_set();
}

// No adapter to open: errno is ENODEV when discovery matched none, or the
// error of opening the node it matched (EACCES: the user may not open it);
// reason is the link's own account of why ("cannot open /dev/ttyACM0: ..."),
// "" when no node matched.
struct AdapterNotFoundError : std::runtime_error {
    AdapterNotFoundError(const std::string& text, int code, std::string why = std::string())
        : std::runtime_error(text), errorNumber(code), reason(std::move(why)) {}
    int errorNumber;
    std::string reason;
};

// The adapter's node is held by another program (or by this one): raised as
// tessel.AdapterBusy, an AdapterNotFound that carries the node and the holder.
struct AdapterBusyError : AdapterNotFoundError {
    // EBUSY is passed to the base by this constructor, so code that catches the base type still
    // gets a meaningful errno. The node's name is taken by value and moved into place, which saves
    // a second string copy.
    AdapterBusyError(const std::string& message, std::string busyNode, int holderPid)
        : AdapterNotFoundError(message, EBUSY), node(std::move(busyNode)), pid(holderPid) {}
    std::string node;
    int pid;  // 0 when the holder could not be found
};

// Opens and locks the adapter's node the way the library would, but turns
// every refusal into an exception. The node stays open and locked and is
// handed to the library, so no other program can take it in between.
AdapterOpening requireAdapter(const DiscoveryRoots& roots, const std::string& device) {
    AdapterOpening opened = openAdapter(device, roots);
    if (opened.fd >= 0) return opened;
    if (opened.busy) throw AdapterBusyError(opened.problem, opened.path, opened.holder.pid);
    const char* fromEnvironment = std::getenv(TESSEL_DEVICE_VARIABLE);
    const bool named = !device.empty() || (fromEnvironment != nullptr && *fromEnvironment != '\0');
    // A node the user named says what is wrong with it; discovery that found
    // nothing says what the library says.
    // errno: the open's own error (EACCES: the user may not open it), else ENODEV.
    throw AdapterNotFoundError(named ? opened.problem : DEVICE_NOT_FOUND,
                               opened.openError != 0 ? opened.openError : ENODEV, opened.problem);
}

// Compares the whole text, case included, with the four entries of a table: "5M" gives
// CAN_BAUD_5M, while "5m", "5" and " 5M" reach the throw at the end. A new rate needs an entry
// here and also in the signature text of the DataRate caster and the error messages.
orv::TesselBaudrate_E baudrateFromText(const std::string& text) {
    static const std::pair<const char*, orv::TesselBaudrate_E> rates[] = {
        {"1M", orv::CAN_BAUD_1M}, {"2M", orv::CAN_BAUD_2M}, {"5M", orv::CAN_BAUD_5M}, {"8M", orv::CAN_BAUD_8M}};
    for (const auto& rate : rates)
        if (text == rate.first) return rate.second;
    // py::value_error is an ordinary C++ exception until pybind11 turns it into Python's
    // ValueError, so it may be thrown from code that runs in the middle of argument conversion.
    throw py::value_error("CAN data rate '" + text + "' is not one of 1M, 2M, 5M, 8M");
}

// A data rate as the enumeration or as its text ("1M", "2M", "5M", "8M").
orv::TesselBaudrate_E toBaudrate(const py::handle& rate) {
    // The enumeration is tested first and the text second. A plain number such as 5 is neither, so
    // it is refused with a TypeError instead of being read as a rate.
    if (py::isinstance<orv::TesselBaudrate_E>(rate)) return rate.cast<orv::TesselBaudrate_E>();
    if (py::isinstance<py::str>(rate)) return baudrateFromText(rate.cast<std::string>());
    throw py::type_error("a CAN data rate is a tessel.TesselBaudrate_E or one of the texts 1M, 2M, 5M, 8M");
}

// A CAN data rate argument: a TesselBaudrate_E or its text. A type of its own
// so that signatures and help() name the accepted values, not `object`.
struct DataRate {
    // The caster below default-constructs a DataRate and then fills it in load(), so the type
    // needs a value to start from. The default does not reach a call, because a failed load() ends
    // the conversion.
    orv::TesselBaudrate_E value = orv::CAN_BAUD_1M;
};

}  // namespace

namespace tessel_python {

// One reading of one drive, taken when an update reply had been handed out,
// with the targets the drive was given at that moment: tessel.ReplyRow. The
// measured values are the drive's floats, kept as doubles so that a row made
// in Python (from a recording read back) keeps the values it was given.
struct ReplyRow {
    double timeS;
    uint16_t driveId;
    double position;
    double velocity;
    double torque;
    uint16_t statusWord;
    double positionTarget;
    double velocityTarget;
    double torqueTarget;
};

// Takes one reading of every registered drive that took its record from an
// update reply, as the loop hands the reply out: the handle passes each reply
// on from the library's listener, on the loop's receiver thread, so no reply
// is missed. A drive whose record a reply did not carry (cut short, another
// drive's id) gets no row, so a gap in the rows is a gap on the bus. The
// reading is a copy of the drive taken right after it took the record, with
// the targets it had then. `replies` counts the replies handed out since
// start(). A row's time is the receiver's clock of its reply (the library's
// receivedNs), counted from start() on the same clock; a reply read before
// start() is not recorded.
class UpdateReplyRecorder {
public:
    explicit UpdateReplyRecorder(TesselHandle& handle) : handle_(handle) {
        handle_.get();  // a closed Tessel is refused here
        handle_.attach(this);
    }
    ~UpdateReplyRecorder() { handle_.detach(this); }
    UpdateReplyRecorder(const UpdateReplyRecorder&) = delete;
    UpdateReplyRecorder& operator=(const UpdateReplyRecorder&) = delete;

    // With the interpreter lock held.
    void start() {
        orv::Tessel& tessel = handle_.get();
        std::lock_guard<std::mutex> hold(rowsLock_);
        if (running_) throw py::value_error("the recorder is already running");
        if (!tessel.inUpdateMode()) throw py::value_error("the update loop is not running: call begin() first");
        startNs_ = monotonic_clock::nowNs();
        replies_ = 0;
        // The loop runs, so the list does not change until it ends.
        ids_.clear();
        for (const orv::Dx45& drive : tessel.dx45s) ids_.push_back(drive.getId());
        freshRows_.assign(ids_.size(), 0);
        running_ = true;
    }

    // Once it returned, no row is added.
    void stop() {
        std::lock_guard<std::mutex> hold(rowsLock_);
        running_ = false;
    }

    std::vector<ReplyRow> take() {
        // Swapping the vectors keeps the lock for a moment only, whatever the number of rows, so
        // the poller is hardly held up. The rows leave the recorder with this call, and a second
        // call right after it returns an empty list unless new rows have come in between.
        std::lock_guard<std::mutex> hold(rowsLock_);
        std::vector<ReplyRow> taken;
        taken.swap(rows_);
        return taken;
    }

    long replies() const { return replies_; }
    // Rows per drive id since start(): the fresh records read.
    std::vector<std::pair<uint16_t, long>> freshRows() {
        std::lock_guard<std::mutex> hold(rowsLock_);
        std::vector<std::pair<uint16_t, long>> counts;
        for (size_t i = 0; i < freshRows_.size(); ++i) counts.emplace_back(ids_[i], freshRows_[i]);
        return counts;
    }

    // On the loop's receiver thread, for each reply handed out.
    void replyHandedOut(const orv::Tessel& tessel, const orv::UpdateReplyEvent& reply) {
        std::lock_guard<std::mutex> hold(rowsLock_);
        if (!running_ || reply.receivedNs < startNs_) return;
        ++replies_;
        const double seconds = double(reply.receivedNs - startNs_) / 1e9;
        for (size_t i = 0; i < reply.drives && i < freshRows_.size(); ++i) {
            if ((reply.drivesTaken & (uint32_t(1) << i)) == 0) continue;
            const orv::Dx45 snapshot(tessel.dx45s[i]);  // one lock: the values belong together
            ++freshRows_[i];
            rows_.push_back({seconds, snapshot.canId, snapshot.position, snapshot.velocity, snapshot.torque,
                             snapshot.statusWord, snapshot.positionTarget, snapshot.velocityTarget,
                             snapshot.torqueTarget});
        }
    }

private:
    TesselHandle& handle_;
    std::atomic<long> replies_{0};
    std::mutex rowsLock_;  // guards everything below; never held while Python runs
    bool running_ = false;
    int64_t startNs_ = 0;
    std::vector<ReplyRow> rows_;
    std::vector<uint16_t> ids_;
    std::vector<long> freshRows_;
};

TesselHandle::TesselHandle(orv::TesselBaudrate_E baudrate, bool verbose, const DiscoveryRoots& roots,
                           const std::string& device) {
    // Each Tessel locks its own node: the same node opened twice is refused as
    // busy, naming this process; other adapters open beside it.
    AdapterOpening opened = requireAdapter(roots, device);
    ReleasedCall unlocked;
    tessel_ = std::make_unique<orv::Tessel>(baudrate, verbose, std::move(opened));
    tessel_->setUpdateListener(
        [this](const orv::Tessel& tessel, const orv::UpdateReplyEvent& reply) { dispatchReply(tessel, reply); });
}

void TesselHandle::dispatchReply(const orv::Tessel& tessel, const orv::UpdateReplyEvent& reply) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    for (UpdateReplyRecorder* recorder : recorders_) recorder->replyHandedOut(tessel, reply);
}

// The Tessel is taken from the handle with both locks held (the call lock and
// the interpreter lock), so neither an AdapterCall nor a quick call can be
// using it; it is destroyed (the adapter closed) after the interpreter lock
// was let go again.
void TesselHandle::close() {
    if (!tessel_) return;
    std::unique_ptr<orv::Tessel> closing;
    {
        const py::gil_scoped_release released;
        const std::lock_guard<std::mutex> hold(callLock_);
        if (!tessel_) return;  // closed by another thread meanwhile
        {
            const std::lock_guard<std::mutex> holdRecorders(recordersLock_);
            for (UpdateReplyRecorder* recorder : recorders_) recorder->stop();
        }
        if (tessel_->inUpdateMode()) tessel_->end();
        {
            const py::gil_scoped_acquire held;
            closedDrives_ = std::move(tessel_->dx45s);
            closing = std::move(tessel_);
        }
        closing.reset();
    }
    handOverLibraryLines();
}

void TesselHandle::attach(UpdateReplyRecorder* recorder) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    recorders_.push_back(recorder);
}

void TesselHandle::detach(UpdateReplyRecorder* recorder) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    // remove() shifts the other pointers forward and erase() cuts off the rest, so a recorder that
    // is not in the list leaves it as it was.
    recorders_.erase(std::remove(recorders_.begin(), recorders_.end(), recorder), recorders_.end());
}

AdapterCall::AdapterCall(TesselHandle& handle) : held_(handle.callLock_), tessel_(handle.tessel_.get()) {
    if (tessel_ == nullptr) throw py::value_error("operation on a closed Tessel");
}

void handOverLibraryLines() noexcept { loggingLines().handOver(); }

std::vector<unsigned char> imageBytes(const py::object& image) {
    // Returns a copy of the bytes, so the engine and the Python object do not share storage.
    if (py::isinstance<orv::FirmwareImage>(image)) return image.cast<const orv::FirmwareImage&>().bytes;
    const std::string bytes = py::bytes(image);  // bytes, bytearray or memoryview
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace tessel_python

namespace {

using tessel_python::ReplyRow;
using tessel_python::UpdateReplyRecorder;

// The registered drive with this id. The list is read under an AdapterCall,
// since addDx45 on another thread may be growing it; the error is raised once
// the interpreter lock is held again.
orv::Dx45& findDrive(TesselHandle& handle, uint16_t driveId) {
    orv::Dx45* drive = nullptr;
    {
        AdapterCall call(handle);
        drive = call.tessel().findDx45(driveId);
    }
    if (drive == nullptr) raiseError("DriveNotRegistered", orv::Tessel::ID_NOT_FOUND_TEXT);
    return *drive;
}

// The pass-through with Python bytes: the drive's answer, or None when the
// exchange failed.
std::optional<py::bytes> passThrough(TesselHandle& handle, uint16_t driveId, const py::bytes& payload, int timeoutMs) {
    const std::string sent = payload;
    if (sent.size() > size_t(MAX_PASS_THROUGH_PAYLOAD))
        throw py::value_error("a pass-through payload holds at most 64 bytes, not " + std::to_string(sent.size()));
    char answer[MAX_PASS_THROUGH_PAYLOAD] = {};
    int answerLength = 0;
    {
        AdapterCall call(handle);
        orv::Tessel& tessel = call.tessel();
        if (!tessel.sengGenericFDCanFrameAnswer(driveId, int(sent.size()), sent.data(), answer, timeoutMs,
                                                answerLength))
            return {};
    }
    return py::bytes(answer, size_t(std::max(answerLength, 0)));
}

// The diagnostic, returning the drive's text instead of only printing it: the
// text runs from reply byte 2 to its first zero, never past the reply.
std::optional<std::string> diagnosticText(TesselHandle& handle, uint16_t driveId) {
    char text[orv::wire::REPLY_BUFFER_SIZE] = {};
    {
        AdapterCall call(handle);
        if (!call.tessel().setupDx45DiagnosticText(driveId, text, sizeof text)) return std::nullopt;
    }
    return std::string(text);
}

py::object driveReference(orv::Dx45& drive, const py::handle& owner) {
    // Wraps the drive without copying it and ties the owner's life to the wrapper: as long as
    // Python holds the drive, the Tessel object that stores it is not destroyed. The drive has to
    // be an element of that owner's list.
    return py::cast(&drive, py::return_value_policy::reference_internal, owner);
}

// The registered drives of the Tessel `self`, each the drive itself.
py::list registeredDrives(const py::object& self) {
    std::vector<orv::Dx45*> registered;
    {
        AdapterCall call(self.cast<TesselHandle&>());  // addDx45 on another thread may be growing the list
        for (orv::Dx45& drive : call.tessel().dx45s) registered.push_back(&drive);
    }
    py::list drives;
    for (orv::Dx45* drive : registered) drives.append(driveReference(*drive, self));
    return drives;
}

}  // namespace

namespace {

// A file system path from Python, as the bytes that name the file: a str
// (whose surrogates stand for bytes that are not UTF-8, as in sys.argv),
// bytes, or an os.PathLike, through os.fsencode. Linux names are bytes.
struct FileSystemPath {
    std::string bytes;
};

// The library's text as Python text. It may quote a path the user gave, whose
// bytes need not be UTF-8: those show as \xNN rather than fail the conversion.
py::str textOf(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "backslashreplace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<FileSystemPath> {
    PYBIND11_TYPE_CASTER(FileSystemPath, const_name("str | bytes | os.PathLike"));
    bool load(handle source, bool) {
        if (!isinstance<str>(source) && !isinstance<bytes>(source) && !hasattr(source, "__fspath__")) return false;
        value.bytes = module_::import("os").attr("fsencode")(source).cast<std::string>();
        return true;
    }
    static handle cast(const FileSystemPath& path, return_value_policy, handle) {
        return module_::import("os").attr("fsdecode")(bytes(path.bytes)).release();
    }
};

// Loads a DataRate from a TesselBaudrate_E or one of the texts; another type
// is not a data rate (TypeError), a text that is no rate raises ValueError.
template <>
struct type_caster<DataRate> {
    // The macro declares the member named value, a DataRate, and the text that signatures show.
    // This specialisation has to stand before the first binding that takes a DataRate, otherwise
    // the compiler would already have settled on the general caster.
    PYBIND11_TYPE_CASTER(DataRate, const_name("TesselBaudrate_E | Literal['1M', '2M', '5M', '8M']"));
    bool load(handle source, bool) {
        // Returning false lets pybind11 go on to another overload or raise TypeError. The unnamed
        // flag says whether conversions are allowed; it is ignored, so a text is accepted in the
        // strict pass as well.
        if (!isinstance<orv::TesselBaudrate_E>(source) && !isinstance<str>(source)) return false;
        value.value = toBaudrate(source);
        return true;
    }
    static handle cast(const DataRate& rate, return_value_policy policy, handle parent) {
        return make_caster<orv::TesselBaudrate_E>::cast(rate.value, policy, parent);
    }
};
}  // namespace pybind11::detail

namespace {

void bindEnums(py::module_& m) {
    py::enum_<orv::TesselBaudrate_E>(m, "TesselBaudrate_E",
                                     "C++ orv::TesselBaudrate_E: a CAN data rate, its value the rate in Mbit/s "
                                     "(CAN_BAUD_1M, CAN_BAUD_2M, CAN_BAUD_5M, CAN_BAUD_8M). Where a data rate is "
                                     "asked for, the texts '1M', '2M', '5M' and '8M' are taken too.")
        .value("CAN_BAUD_1M", orv::CAN_BAUD_1M)
        .value("CAN_BAUD_2M", orv::CAN_BAUD_2M)
        .value("CAN_BAUD_5M", orv::CAN_BAUD_5M)
        .value("CAN_BAUD_8M", orv::CAN_BAUD_8M)
        .export_values();
    py::enum_<orv::Dx45Mode_E>(m, "Dx45Mode_E",
                               "C++ orv::Dx45Mode_E: a drive's control mode (IDLE 0, POSITION 1, VELOCITY 2, "
                               "TORQUE 3, IMPEDANCE 4).")
        .value("IDLE", orv::IDLE)
        .value("POSITION", orv::POSITION)
        .value("VELOCITY", orv::VELOCITY)
        .value("TORQUE", orv::TORQUE)
        .value("IMPEDANCE", orv::IMPEDANCE)
        .export_values();
    py::enum_<orv::TesselMode_E>(m, "TesselMode_E",
                                 "C++ orv::TesselMode_E: the adapter object's mode, CONFIG (requests and replies) "
                                 "or UPDATE (the update loop).")
        .value("CONFIG", orv::CONFIG)
        .value("UPDATE", orv::UPDATE)
        .export_values();
    m.attr("MAX_UPDATE_DRIVES") = orv::MAX_UPDATE_DRIVES;
    m.attr("MAX_DRIVE_ID") = orv::wire::MAX_DRIVE_ID;
}

// Reads of the drive's settings go through a copy, which the library takes
// under the drive's lock: safe while the update loop runs.
template <typename Value>
auto settingOf(Value (*read)(const orv::Dx45&)) {
    // The temporary copy lives until the end of the full expression, long enough for read() to
    // take its value out. Value is returned by value, so nothing refers to the copy afterwards.
    // Callers have to write the type, as in settingOf<float>, because it cannot be deduced from a
    // lambda that still has to become a function pointer.
    return [read](const orv::Dx45& drive) { return read(orv::Dx45(drive)); };
}

void bindDx45(py::module_& m) {
    using orv::Dx45;
    py::class_<Dx45>(m, "Dx45",
                     "C++ orv::Dx45: the host's model of one drive. From Tessel.getDx45FromList it is the "
                     "drive the update loop serves; its methods send nothing themselves (the loop sends "
                     "targets and settings with its next frame), never block on the adapter, and are "
                     "safe to call while the loop runs (each takes the drive's own short lock).")
        .def(py::init<uint16_t>(), py::arg("canId"),
             "C++ Dx45(canId): a drive model on its own, not registered with any adapter.")
        .def(
            "__copy__", [](const Dx45& drive) { return Dx45(drive); },
            "A snapshot taken under the drive's lock; not the drive the loop serves.")
        .def("getId", &Dx45::getId, "C++ Dx45::getId(): the drive's CAN id.")
        .def("getPosition", &Dx45::getPosition,
             "C++ Dx45::getPosition(): the position of the latest response record (0 before the first).")
        .def("getVelocity", &Dx45::getVelocity,
             "C++ Dx45::getVelocity(): the velocity of the latest response record (0 before the first).")
        .def("getTorque", &Dx45::getTorque,
             "C++ Dx45::getTorque(): the torque of the latest response record (0 before the first).")
        .def("getStatusWord", &Dx45::getStatusWord,
             "C++ Dx45::getStatusWord(): the status word of the latest response record (bit 0 enabled, "
             "bits 8 to 10 the control mode).")
        .def("getControlMode", &Dx45::getControlMode,
             "C++ Dx45::getControlMode(): the mode last acknowledged through Tessel.controlDx45Mode "
             "with this drive (a Dx45Mode_E).")
        .def("getRecordsTaken", &Dx45::getRecordsTaken,
             "C++ Dx45::getRecordsTaken(): response records this drive took since the update loop's last "
             "begin(); sends nothing, safe while the loop runs.")
        .def("getLastRecordNs", &Dx45::getLastRecordNs,
             "C++ Dx45::getLastRecordNs(): when the newest record was taken, CLOCK_MONOTONIC in nanoseconds, "
             "0 before the first; sends nothing.")
        .def_property_readonly("recordsTaken", &Dx45::getRecordsTaken,
                               "C++ Dx45::getRecordsTaken(): response records this drive took since the loop's "
                               "last begin(); sends nothing, safe while the loop runs.")
        .def_property_readonly(
            "lastRecordTime",
            [](const Dx45& drive) -> std::optional<double> {
                const int64_t ns = drive.getLastRecordNs();
                // Zero is the mark for no record yet and must not turn into the time 0.0, which
                // would look like a real moment. Otherwise 1500000000 ns gives 1.5.
                if (ns == 0) return std::nullopt;
                return double(ns) / 1e9;
            },
            "C++ Dx45::getLastRecordNs() in seconds: when the newest record was taken, on the clock of "
            "time.monotonic(); None before the first.")
        .def("setPositionTarget", &Dx45::setPositionTarget, py::arg("target"),
             "C++ Dx45::setPositionTarget(target): the position the loop's next frames carry.")
        .def("setVelocityTarget", &Dx45::setVelocityTarget, py::arg("target"),
             "C++ Dx45::setVelocityTarget(target): the velocity the loop's next frames carry.")
        .def("setTorqueTarget", &Dx45::setTorqueTarget, py::arg("target"),
             "C++ Dx45::setTorqueTarget(target): the torque the loop's next frames carry.")
        .def("setTargets", &Dx45::setTargets, py::arg("positionTarget"), py::arg("velocityTarget"),
             py::arg("torqueTarget"),
             "C++ Dx45::setTargets(...): all three targets at once, so no frame carries a mix of old and new.")
        .def("setPositionControllerParams", &Dx45::setPositionControllerParams, py::arg("p1"), py::arg("p2"),
             py::arg("p3"), py::arg("p4"),
             "C++ Dx45::setPositionControllerParams(p1, p2, p3, p4): the position regulator's four parameters, "
             "sent to the drive in a regulator frame of the update loop.")
        .def("setVelocityControllerParams", &Dx45::setVelocityControllerParams, py::arg("p1"), py::arg("p2"),
             py::arg("p3"), py::arg("p4"),
             "C++ Dx45::setVelocityControllerParams(p1, p2, p3, p4): the velocity regulator's four parameters, "
             "sent to the drive in a regulator frame of the update loop.")
        .def("setImpedanceControllerParams", &Dx45::setImpedanceControllerParams, py::arg("p1"), py::arg("p2"),
             "C++ Dx45::setImpedanceControllerParams(p1, p2): the impedance regulator's two parameters, sent to "
             "the drive in a regulator frame of the update loop.")
        .def("setMaxTorque", &Dx45::setMaxTorque, py::arg("maxTorque"),
             "C++ Dx45::setMaxTorque(limit): reaches the drive with the next regulator frame that carries it.")
        .def("setMaxVelocity", &Dx45::setMaxVelocity, py::arg("maxVelocity"),
             "C++ Dx45::setMaxVelocity(limit): reaches the drive with the next regulator frame that carries it.")
        .def_property_readonly("canId", &Dx45::getId, "C++ Dx45::canId: the drive's CAN id.")
        .def_property_readonly("positionTarget", settingOf<float>([](const Dx45& d) { return d.positionTarget; }),
                               "C++ Dx45::positionTarget, read under the drive's lock.")
        .def_property_readonly("velocityTarget", settingOf<float>([](const Dx45& d) { return d.velocityTarget; }),
                               "C++ Dx45::velocityTarget, read under the drive's lock.")
        .def_property_readonly("torqueTarget", settingOf<float>([](const Dx45& d) { return d.torqueTarget; }),
                               "C++ Dx45::torqueTarget, read under the drive's lock.")
        .def_property_readonly("maxTorque", settingOf<float>([](const Dx45& d) { return d.maxTorque; }),
                               "C++ Dx45::maxTorque, read under the drive's lock.")
        .def_property_readonly("maxVelocity", settingOf<float>([](const Dx45& d) { return d.maxVelocity; }),
                               "C++ Dx45::maxVelocity, read under the drive's lock.")
        .def_property_readonly(
            "positionControllerParams", settingOf<std::vector<float>>([](const Dx45& d) {
                // Builds the list from the pointer range of the four parameters. Python gets a
                // list of its own: changing an element there does not change the drive, for which
                // setPositionControllerParams is the way.
                return std::vector<float>(d.positionControllerParams, d.positionControllerParams + 4);
            }),
            "C++ Dx45::positionControllerParams, the 4 parameters as a list, read under the drive's lock.")
        .def_property_readonly(
            "velocityControllerParams", settingOf<std::vector<float>>([](const Dx45& d) {
                return std::vector<float>(d.velocityControllerParams, d.velocityControllerParams + 4);
            }),
            "C++ Dx45::velocityControllerParams, the 4 parameters as a list, read under the drive's lock.")
        .def_property_readonly(
            "impedanceControllerParams", settingOf<std::vector<float>>([](const Dx45& d) {
                // This regulator has two parameters where the other two have four, and the end of
                // the range has to match, or the copy would read past them.
                return std::vector<float>(d.impedanceControllerParams, d.impedanceControllerParams + 2);
            }),
            "C++ Dx45::impedanceControllerParams, the 2 parameters as a list, read under the drive's lock.")
        .def("__repr__", [](const Dx45& drive) {
            // One copy under the drive's lock, so that the id, mode and position shown belong to
            // the same moment. Its fields can then be read directly, as no other thread knows the
            // copy.
            const Dx45 snapshot(drive);
            return "<tessel.Dx45 id=" + std::to_string(snapshot.canId) +
                   " mode=" + std::to_string(int(snapshot.controlMode)) +
                   " position=" + std::to_string(snapshot.position) + ">";
        });
}

// Drive commands that take a drive id or a drive, as the C++ overloads do.
template <typename... Extra>
void bindDriveOverloads(py::class_<TesselHandle>& cls, const char* name, bool (orv::Tessel::*byId)(uint16_t, Extra...),
                        bool (orv::Tessel::*byDrive)(orv::Dx45&, Extra...), const std::vector<py::arg>& extraNames,
                        const char* doc) {
    if constexpr (sizeof...(Extra) == 0) {
        cls.def(name, onAdapter(byId), py::arg("driveId"), doc);
        cls.def(name, onAdapter(byDrive), py::arg("drive"), doc);
    } else {
        cls.def(name, onAdapter(byId), py::arg("driveId"), extraNames.at(0), doc);
        cls.def(name, onAdapter(byDrive), py::arg("drive"), extraNames.at(0), doc);
    }
}

void bindTessel(py::module_& m) {
    py::class_<TesselHandle> cls(m, "Tessel",
                                 "C++ orv::Tessel: the host's handle on one Tessel adapter. A context manager: "
                                 "leaving the with-block ends the update mode and closes the adapter. Every "
                                 "method that waits for the adapter runs without the interpreter lock and "
                                 "blocks at most for its time-out (given with each); while the update loop "
                                 "runs (begin() to end()) those return False without sending anything.");
    cls.def(py::init([](DataRate baudrate, bool printVerbose, const std::optional<FileSystemPath>& device,
                        const std::string& dev, const std::string& sys) {
                DiscoveryRoots roots;
                roots.dev = dev;
                roots.sys = sys;
                return std::make_unique<TesselHandle>(baudrate.value, printVerbose, roots,
                                                      device ? device->bytes : std::string());
            }),
            py::arg("baudrate"), py::arg("printVerbose"), py::kw_only(), py::arg("device") = py::none(),
            py::arg("dev") = "/dev", py::arg("sys") = "/sys",
            "C++ Tessel(baudrate, printVerbose): opens the adapter, locks it for this object's life, runs "
            "setserial on it, sends the reset frame (09 00), waits 100 ms and sends the data-rate frame (02 "
            "rate); blocks about 150 ms. baudrate: a TesselBaudrate_E or '1M', '2M', '5M', '8M'; printVerbose: "
            "the library's \"[TESSEL] \" lines. device: the adapter's node (/dev/ttyACM<n> or a link to it, such "
            "as /dev/serial/by-id/...; str, bytes or os.PathLike); default: TESSEL_DEVICE, or the first adapter "
            "found. Raises tessel.AdapterNotFound when there is "
            "none or the named node is not an adapter's, and tessel.AdapterBusy when another program, or another "
            "Tessel of this process, holds it. Any number of Tessel objects may be open at once, one per adapter "
            "(dev and sys move discovery elsewhere, for tests).");
    cls.def("close", &TesselHandle::close,
            "The C++ destructor: ends the update mode when it runs (stops the loop's threads, sends the end "
            "frame 07 00), restores the line settings and closes the adapter; blocks up to about 220 ms. "
            "Drives taken from it stay readable. Later calls do nothing. Safe from any thread: a call on the "
            "adapter in progress on another thread (an upload, a scan, a command) is let finish first, and "
            "calls made afterwards raise ValueError.");
    cls.def_property_readonly("closed", &TesselHandle::closed,
                              "True once close() ran (or the with-block ended); operations then raise ValueError.");
    cls.def_property_readonly(
        "answeredAtStart", [](TesselHandle& h) { return h.get().answeredAtStart(); },
        "True when the adapter answered the reset and data-rate requests of construction.");
    cls.def(
        "__enter__", [](py::object self) { return self; }, "Returns the adapter itself; sends nothing.");
    cls.def(
        "__exit__", [](TesselHandle& h, const py::args&) { h.close(); }, "close(), whatever ended the block.");

    cls.def("reset", onAdapter(&orv::Tessel::reset),
            "C++ Tessel::reset(): sends the reset frame (09 00) and waits up to 100 ms for any reply; the "
            "adapter forgets its registered drives and leaves the update loop. True when a reply came.");
    cls.def(
        "configTesselBaudrate",
        [](TesselHandle& h, DataRate rate) {
            AdapterCall call(h);
            return call.tessel().configTesselBaudrate(rate.value);
        },
        py::arg("baudrate"),
        "C++ Tessel::configTesselBaudrate(baudrate): sends the data-rate frame (02 rate) and waits up to 50 ms; "
        "True when the adapter echoed it with status 1. baudrate: a TesselBaudrate_E or '1M', '2M', '5M', "
        "'8M'.");
    cls.def(
        "getVersion", [](TesselHandle& h) { return h.get().getVersion(); },
        "C++ Tessel::getVersion(): the library's version, \"v2.1\"; sends nothing.");
    cls.def("setVebose", onAdapter(&orv::Tessel::setVebose), py::arg("printVerbose"),
            "C++ Tessel::setVebose(printVerbose) (its name as the library spells it): turns the library's "
            "\"[TESSEL] \" lines on or off; sends nothing.");

    cls.def("ping", onAdapter(&orv::Tessel::ping),
            "C++ Tessel::ping(): sends the scan frame (01 00) and waits up to 2.5 s; the ids of the drives that "
            "answered, in the adapter's order, as a list. Empty when none answered, on no reply, and when an id "
            "above 2047 shows two drives sharing one.");
    cls.def(
        "scanBus",
        [](TesselHandle& h) -> std::optional<std::vector<uint16_t>> {
            std::vector<uint16_t> heard;
            bool answered = false;
            {
                AdapterCall call(h);
                answered = call.tessel().scanBus(heard);
            }
            if (!answered) return std::nullopt;
            return heard;
        },
        "C++ Tessel::scanBus(heard): the scan of ping() (01 00, up to 2.5 s), returning every id it heard "
        "in the adapter's order, ids above 2047 (garbled answers) included; None when the adapter gave no "
        "scan reply. Prints nothing of its own.");
    cls.def("addDx45", onAdapter(&orv::Tessel::addDx45), py::arg("driveId"),
            "C++ Tessel::addDx45(driveId): registers the drive with the adapter for the update loop (03 id, "
            "up to 100 ms) and appends it to dx45s. False in update mode, with 14 drives (MAX_UPDATE_DRIVES) "
            "registered, or when the adapter refused.");
    cls.def(
        "getDx45FromList", [](TesselHandle& h, uint16_t driveId) -> orv::Dx45& { return findDrive(h, driveId); },
        py::arg("driveId"), py::return_value_policy::reference_internal,
        "C++ Tessel::getDx45FromList(driveId): the registered drive itself (not a copy), the one the update "
        "loop serves; sends nothing. Raises ValueError when the id is not registered.");
    cls.def_property_readonly(
        "dx45s", &registeredDrives,
        "C++ Tessel::dx45s: the registered drives in the order added, each the drive itself (not a copy).");

    cls.def("sengGenericFDCanFrame", &passThrough, py::arg("driveId"), py::arg("payload"), py::arg("timeoutMs"),
            "C++ Tessel::sengGenericFDCanFrame(...) (its name as the library spells it): sends up to 64 "
            "payload bytes to the drive in a pass-through frame (kind 4) and waits up to timeoutMs (the "
            "adapter waits timeoutMs - 3 for the drive); the drive's answer as bytes, or None on failure.");

    cls.def("configDx45Blink", onAdapter(&orv::Tessel::configDx45Blink), py::arg("driveId"),
            "C++ Tessel::configDx45Blink(driveId): sends the blink command (drive frame 0x00) and waits up to "
            "500 ms; True when the drive acknowledged it.");
    bindDriveOverloads<bool>(cls, "controlDx45Enable", &orv::Tessel::controlDx45Enable, &orv::Tessel::controlDx45Enable,
                             {py::arg("enable")},
                             "C++ Tessel::controlDx45Enable(driveId or drive, enable): sends enable (drive frame "
                             "0x01) and waits up to 50 ms; True when the drive acknowledged it. With a Dx45, an "
                             "acknowledged disable also forgets its regulator settings.");
    bindDriveOverloads<orv::Dx45Mode_E>(cls, "controlDx45Mode", &orv::Tessel::controlDx45Mode,
                                        &orv::Tessel::controlDx45Mode, {py::arg("newMode")},
                                        "C++ Tessel::controlDx45Mode(driveId or drive, newMode): sends the control "
                                        "mode (drive frame 0x02; newMode a Dx45Mode_E: IDLE, POSITION, VELOCITY, "
                                        "TORQUE, IMPEDANCE) and waits up to 50 ms; True when the drive acknowledged "
                                        "it. With a Dx45, the drive's model takes the mode too.");
    bindDriveOverloads<>(cls, "controlDx45SetEncoderZero", &orv::Tessel::controlDx45SetEncoderZero,
                         &orv::Tessel::controlDx45SetEncoderZero, {},
                         "C++ Tessel::controlDx45SetEncoderZero(driveId or drive): makes the drive's present "
                         "position its zero (drive frame 0x03); waits up to 50 ms; True when the drive "
                         "acknowledged it.");
    cls.def("configDx45SetCurrentLimit", onAdapter(&orv::Tessel::configDx45SetCurrentLimit), py::arg("driveId"),
            py::arg("currentLimit"),
            "C++ Tessel::configDx45SetCurrentLimit(driveId, currentLimit): sends the current limit in amperes "
            "(drive frame 0x04) and waits up to 50 ms; True when the drive acknowledged it.");
    cls.def(
        "configDx45Can",
        [](TesselHandle& h, uint16_t id, uint16_t newId, DataRate rate, unsigned int watchdog) {
            AdapterCall call(h);
            return call.tessel().configDx45Can(id, newId, rate.value, watchdog);
        },
        py::arg("driveId"), py::arg("newId"), py::arg("newBaudrate"), py::arg("canWatchdog"),
        "C++ Tessel::configDx45Can(driveId, newId, newBaudrate, canWatchdog): sends the drive's new CAN id, "
        "data rate and watchdog in milliseconds (0: none) in a CAN configuration frame (kind 5, drive frame "
        "0x20) and waits up to 100 ms; True when the drive acknowledged it (it then answers only there). "
        "newBaudrate: a TesselBaudrate_E or '1M', '2M', '5M', '8M'.");
    cls.def("configDx45Save", onAdapter(&orv::Tessel::configDx45Save), py::arg("driveId"),
            "C++ Tessel::configDx45Save(driveId): sends the save command (drive frame 0x21), the drive keeps its "
            "settings over a power cycle; waits up to 500 ms; True when the drive acknowledged it.");
    cls.def("setupDx45Diagnostic", onAdapter(&orv::Tessel::setupDx45Diagnostic), py::arg("driveId"),
            "C++ Tessel::setupDx45Diagnostic(driveId): sends the diagnostic request (drive frame 0x69), waits up "
            "to 50 ms and prints the drive's text as a library line; True when a reply came.");
    cls.def("diagnosticText", &diagnosticText, py::arg("driveId"),
            "setupDx45Diagnostic (drive frame 0x69, up to 50 ms), returning the drive's text as a str; None "
            "when no reply came.");
    cls.def("setupDx45Calibration", onAdapter(&orv::Tessel::setupDx45Calibration), py::arg("driveId"),
            "C++ Tessel::setupDx45Calibration(driveId): starts the drive's calibration (drive frame 0x70) and "
            "waits up to 50 ms; True when the drive acknowledged it.");

    cls.def("begin", onAdapter(&orv::Tessel::begin),
            "C++ Tessel::begin(): sends the begin frame (06 00, up to 10 ms) and, when a reply came, starts the "
            "update loop's two threads: an update frame with every registered drive's record every 10 ms, and "
            "the replies handed to the drives. Returns at once after that; False when already in update mode or "
            "when the adapter did not answer.");
    cls.def("end", onAdapter(&orv::Tessel::end),
            "C++ Tessel::end(): stops the loop's threads (within about 100 ms), reads replies still on their way "
            "(at most 100 ms) and sends the end frame (07 00, up to 10 ms). True, also when the end frame went "
            "unanswered (then inUpdateMode() stays True); False, sending nothing, when not in update mode.");
    cls.def(
        "inUpdateMode", [](TesselHandle& h) { return h.get().inUpdateMode(); },
        "C++ Tessel::inUpdateMode(): True from an answered begin() to an answered end frame; sends nothing.");
    cls.def(
        "adapterUnavailable", [](TesselHandle& h) { return h.get().adapterUnavailable(); },
        "C++ Tessel::adapterUnavailable(): True when the latest write to the adapter failed (it was "
        "unplugged); sends nothing.");
    cls.def(
        "inConfigMode", [](TesselHandle& h) { return h.get().inConfigMode(); },
        "C++ Tessel::inConfigMode(): not inUpdateMode(); sends nothing.");
    cls.def_property_readonly(
        "version", [](TesselHandle& h) { return h.get().version; }, "C++ Tessel::version: \"v2.1\".");
    cls.def_property_readonly(
        "devicePath", [](TesselHandle& h) { return h.get().usb->devicePath; },
        "C++ UsbDevice::devicePath: the adapter's node, such as /dev/ttyACM0.");
    cls.def_property_readonly(
        "msgsSent", [](TesselHandle& h) { return int(h.get().msgsSent); },
        "C++ Tessel::msgsSent: update frames the loop wrote since begin().");
    cls.def_property_readonly(
        "msgsReceived", [](TesselHandle& h) { return int(h.get().msgsReceived); },
        "C++ Tessel::msgsReceived: update replies the loop handed to the drives since begin().");
    cls.def(
        "loopFigures", [](TesselHandle& h) { return h.get().loopFigures(); },
        "C++ Tessel::loopFigures(): the update loop's own figures since the last begin() (an "
        "UpdateLoopFigures); sends nothing, safe while the loop runs.");
}

void bindLoopFigures(py::module_& m) {
    using orv::UpdateLoopFigures;
    py::class_<UpdateLoopFigures>(m, "UpdateLoopFigures",
                                  "C++ orv::UpdateLoopFigures: the update loop's own figures since the last begin(), "
                                  "as Tessel.loopFigures() read them.")
        .def_readonly("framesWritten", &UpdateLoopFigures::framesWritten,
                      "C++ UpdateLoopFigures::framesWritten: update frames the link took.")
        .def_readonly("failedWrites", &UpdateLoopFigures::failedWrites,
                      "C++ UpdateLoopFigures::failedWrites: update frames whose write failed (the adapter is gone).")
        .def_readonly("repliesRead", &UpdateLoopFigures::repliesRead,
                      "C++ UpdateLoopFigures::repliesRead: replies of the update kind the receiver read.")
        .def_readonly("shortReplies", &UpdateLoopFigures::shortReplies,
                      "C++ UpdateLoopFigures::shortReplies: of those, replies that ended before the last registered "
                      "drive's record.")
        .def_readonly("otherKindReplies", &UpdateLoopFigures::otherKindReplies,
                      "C++ UpdateLoopFigures::otherKindReplies: replies of another kind read while the loop ran.")
        .def_readonly("realignedCycles", &UpdateLoopFigures::realignedCycles,
                      "C++ UpdateLoopFigures::realignedCycles: cycles that woke too late and started a new schedule.")
        .def_readonly("joinedReplies", &UpdateLoopFigures::joinedReplies,
                      "C++ UpdateLoopFigures::joinedReplies: of repliesRead, replies that came in one read with "
                      "another.")
        .def_readonly("droppedRecords", &UpdateLoopFigures::droppedRecords,
                      "C++ UpdateLoopFigures::droppedRecords: records cut off by their reply's end (or by the next "
                      "reply), given to no drive.")
        .def_readonly("replyBacklog", &UpdateLoopFigures::replyBacklog,
                      "C++ UpdateLoopFigures::replyBacklog: update frames no reply has answered yet (framesWritten "
                      "minus repliesRead); 0 or 1 while the adapter keeps pace.")
        .def_readonly("replyLagMs", &UpdateLoopFigures::replyLagMs,
                      "C++ UpdateLoopFigures::replyLagMs: how old the backlog makes the newest reply's frame, at "
                      "10 ms per frame.")
        .def("__repr__", [](const UpdateLoopFigures& f) {
            return "<tessel.UpdateLoopFigures framesWritten=" + std::to_string(f.framesWritten) +
                   " failedWrites=" + std::to_string(f.failedWrites) + " repliesRead=" + std::to_string(f.repliesRead) +
                   " shortReplies=" + std::to_string(f.shortReplies) +
                   " otherKindReplies=" + std::to_string(f.otherKindReplies) +
                   " realignedCycles=" + std::to_string(f.realignedCycles) +
                   " joinedReplies=" + std::to_string(f.joinedReplies) +
                   " droppedRecords=" + std::to_string(f.droppedRecords) +
                   " replyBacklog=" + std::to_string(f.replyBacklog) + " replyLagMs=" + std::to_string(f.replyLagMs) +
                   ">";
        });
}

// The row's attributes, named as the recording's header, in the order of the
// 9-tuple the rows were before they had names.
constexpr const char* REPLY_ROW_FIELDS[] = {"time_s",          "drive_id",        "position",
                                            "velocity",        "torque",          "status_word",
                                            "position_target", "velocity_target", "torque_target"};

py::tuple replyRowTuple(const ReplyRow& row) {
    return py::make_tuple(row.timeS, row.driveId, row.position, row.velocity, row.torque, row.statusWord,
                          row.positionTarget, row.velocityTarget, row.torqueTarget);
}

// A row compares with another row or with a tuple as its tuple does; with
// anything else Python is asked to try the other side.
py::object compareReplyRow(const ReplyRow& row, const py::object& other, int operation) {
    py::object otherTuple;
    if (py::isinstance<ReplyRow>(other)) otherTuple = replyRowTuple(other.cast<const ReplyRow&>());
    else if (py::isinstance<py::tuple>(other)) otherTuple = other;
    else return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    PyObject* compared = PyObject_RichCompare(replyRowTuple(row).ptr(), otherTuple.ptr(), operation);
    if (compared == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(compared);
}

void bindReplyRow(py::module_& m) {
    py::class_<ReplyRow> cls(m, "ReplyRow",
                             "One reading of one drive from an update reply, as UpdateReplyRecorder.take() "
                             "gives it: time_s (seconds since the recorder's start(), on the receiver's clock "
                             "of the reply), drive_id, position, velocity, torque, status_word, and the "
                             "position_target, velocity_target and torque_target the drive was given then. "
                             "It also indexes, unpacks, iterates and compares like the 9-tuple of those "
                             "values, in that order (FIELDS).");
    cls.def(py::init([](double timeS, uint16_t driveId, double position, double velocity, double torque,
                        uint16_t statusWord, double positionTarget, double velocityTarget, double torqueTarget) {
                return ReplyRow{timeS,      driveId,        position,       velocity,    torque,
                                statusWord, positionTarget, velocityTarget, torqueTarget};
            }),
            py::arg("time_s"), py::arg("drive_id"), py::arg("position"), py::arg("velocity"), py::arg("torque"),
            py::arg("status_word"), py::arg("position_target"), py::arg("velocity_target"), py::arg("torque_target"),
            "A row of these values (a recording read back, a test's expectation).");
    cls.def_readonly("time_s", &ReplyRow::timeS,
                     "Seconds since the recorder's start(), when the reply was read (the receiver's clock).");
    cls.def_readonly("drive_id", &ReplyRow::driveId, "The drive's CAN id.");
    cls.def_readonly("position", &ReplyRow::position, "The position the drive's record carried.");
    cls.def_readonly("velocity", &ReplyRow::velocity, "The velocity the drive's record carried.");
    cls.def_readonly("torque", &ReplyRow::torque, "The torque the drive's record carried.");
    cls.def_readonly("status_word", &ReplyRow::statusWord,
                     "The status word the drive's record carried (bit 0 enabled, bits 8 to 10 the mode).");
    cls.def_readonly("position_target", &ReplyRow::positionTarget, "The position target the drive had then.");
    cls.def_readonly("velocity_target", &ReplyRow::velocityTarget, "The velocity target the drive had then.");
    cls.def_readonly("torque_target", &ReplyRow::torqueTarget, "The torque target the drive had then.");
    py::tuple fields(std::size(REPLY_ROW_FIELDS));
    for (size_t i = 0; i < std::size(REPLY_ROW_FIELDS); ++i) fields[i] = py::str(REPLY_ROW_FIELDS[i]);
    cls.attr("FIELDS") = fields;
    cls.def(
        "as_dict",
        [](const ReplyRow& row) {
            py::dict named;
            const py::tuple values = replyRowTuple(row);
            for (size_t i = 0; i < std::size(REPLY_ROW_FIELDS); ++i) named[REPLY_ROW_FIELDS[i]] = values[i];
            return named;
        },
        "The row as a dict keyed by FIELDS, in their order.");
    cls.def(
        "__len__", [](const ReplyRow&) { return std::size(REPLY_ROW_FIELDS); }, "9, as the tuple's.");
    cls.def(
        "__getitem__",
        [](const ReplyRow& row, const py::object& index) {
            const py::tuple values = replyRowTuple(row);  // the item is taken before the tuple goes
            return py::object(values[index]);
        },
        py::arg("index"), "The value at an index (or a slice, as a tuple), in the order of FIELDS.");
    cls.def(
        "__iter__", [](const ReplyRow& row) { return py::iter(replyRowTuple(row)); },
        "The values in the order of FIELDS, so that a row unpacks as the tuple did.");
    cls.def(
        "__hash__", [](const ReplyRow& row) { return py::hash(replyRowTuple(row)); },
        "The tuple's hash, since a row equals its tuple.");
    const std::pair<const char*, int> comparisons[] = {{"__eq__", Py_EQ}, {"__ne__", Py_NE}, {"__lt__", Py_LT},
                                                       {"__le__", Py_LE}, {"__gt__", Py_GT}, {"__ge__", Py_GE}};
    for (const auto& [name, operation] : comparisons)
        cls.def(
            name,
            [operation = operation](const ReplyRow& row, const py::object& other) {
                return compareReplyRow(row, other, operation);
            },
            py::arg("other"), "Compared as its tuple, with another row or a tuple.");
    cls.def(py::pickle([](const ReplyRow& row) { return replyRowTuple(row); },
                       [](const py::tuple& values) {
                           if (values.size() != std::size(REPLY_ROW_FIELDS))
                               throw py::value_error("a ReplyRow holds 9 values");
                           return ReplyRow{
                               values[0].cast<double>(), values[1].cast<uint16_t>(), values[2].cast<double>(),
                               values[3].cast<double>(), values[4].cast<double>(),   values[5].cast<uint16_t>(),
                               values[6].cast<double>(), values[7].cast<double>(),   values[8].cast<double>()};
                       }));
    cls.def(
        "__repr__",
        [](const ReplyRow& row) {
            const py::tuple values = replyRowTuple(row);
            std::string text = "ReplyRow(";
            for (size_t i = 0; i < std::size(REPLY_ROW_FIELDS); ++i) {
                if (i > 0) text += ", ";
                text += std::string(REPLY_ROW_FIELDS[i]) + "=" + py::repr(values[i]).cast<std::string>();
            }
            return text + ")";
        },
        "ReplyRow(time_s=..., drive_id=..., ...).");
}

void bindRecorder(py::module_& m) {
    bindReplyRow(m);
    py::class_<UpdateReplyRecorder>(m, "UpdateReplyRecorder",
                                    "Takes one reading of every registered drive that took a new record, per "
                                    "update reply the loop hands out, as a tessel.ReplyRow: time_s, drive_id, "
                                    "position, velocity, torque, status_word and the three targets, its time "
                                    "the receiver's clock of the reply, in seconds since start().")
        .def(py::init<TesselHandle&>(), py::arg("tessel"), py::keep_alive<1, 2>(),
             "A recorder of this adapter's update loop (of this module, no C++ counterpart); sends nothing.")
        .def("start", &UpdateReplyRecorder::start,
             "Starts taking readings: from now on each update reply the loop hands out adds one row per drive "
             "that took its record (on the loop's receiver thread; no thread of its own); returns at once. Raises "
             "ValueError when already running or when the update loop is not running.")
        .def("stop", &UpdateReplyRecorder::stop, py::call_guard<ReleasedCall>(),
             "Stops taking readings: no row is added once it returned (it waits, without the interpreter lock, "
             "for a reply being recorded). Also done by Tessel.close().")
        .def("take", &UpdateReplyRecorder::take,
             "The rows taken since the last take(), oldest first, as a list of tessel.ReplyRow; never blocks "
             "on the loop.")
        .def_property_readonly("replies", &UpdateReplyRecorder::replies,
                               "Update replies the loop handed out since start().")
        .def_property_readonly(
            "freshRows",
            [](UpdateReplyRecorder& recorder) {
                py::dict counts;
                for (const auto& [id, rows] : recorder.freshRows()) counts[py::int_(id)] = rows;
                return counts;
            },
            "Rows per drive id since start(): one per fresh record read.");
}

// --- Firmware images and their upload ----------------------------------------

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

orv::FirmwareImage readImage(const FileSystemPath& path, bool force) {
    orv::FirmwareImage image;
    std::string error;
    bool read;
    {
        ReleasedCall unlocked;
        read = orv::readFirmwareImage(path.bytes, force, image, error);
    }
    if (!read) throw ImageError(error);
    return image;
}

// The upload engine on a copy of the image, so that Python may drop or
// change its own object meanwhile; the Tessel is looked up at each perform,
// so a closed one raises instead of being used.
class UploaderHandle {
public:
    // The engine is given a pointer into image_, the member, and not into the parameter, which has
    // been moved from by then. This needs image_ to be declared before uploader_, as members are
    // initialised in the order of their declaration, and it needs image_ to keep its size
    // afterwards.
    UploaderHandle(TesselHandle& tessel, std::vector<unsigned char> image)
        : tessel_(tessel), image_(std::move(image)), uploader_(&tessel.get(), image_.data(), image_.size()) {}

    // The engine's pointer is only used within the AdapterCall, which keeps
    // close() on another thread out until the upload ended.
    bool perform(int driveId, bool fromBootloader) {
        AdapterCall call(tessel_);
        uploader_.adapter = &call.tessel();
        const bool written = uploader_.perform(driveId, fromBootloader);
        uploader_.adapter = nullptr;
        return written;
    }
    const orv::Uploader& engine() const { return uploader_; }

private:
    TesselHandle& tessel_;
    // Has to stay above uploader_: it is built first and destroyed last, so the engine's pointer
    // into it holds for the engine's whole life.
    std::vector<unsigned char> image_;
    orv::Uploader uploader_;
};

void bindUpload(py::module_& m) {
    py::class_<orv::FirmwareImage>(m, "FirmwareImage",
                                   "An application image read from a file and checked, from its start address on.")
        .def_property_readonly(
            "format", [](const orv::FirmwareImage& i) { return orv::imageFormatName(i.format); },
            "C++ FirmwareImage::format: the file's format as a text (raw binary, Intel HEX or ELF).")
        .def_property_readonly(
            "start_address", [](const orv::FirmwareImage& i) { return i.startAddress; },
            "C++ FirmwareImage::startAddress: the address of the image's first byte.")
        .def_property_readonly(
            "data",
            [](const orv::FirmwareImage& i) {
                return py::bytes(reinterpret_cast<const char*>(i.bytes.data()), i.bytes.size());
            },
            "C++ FirmwareImage::bytes: the image's bytes.")
        .def_property_readonly(
            "size", [](const orv::FirmwareImage& i) { return i.bytes.size(); }, "The image's length in bytes.")
        .def_property_readonly(
            "page_crcs", [](const orv::FirmwareImage& i) { return orv::pageCrcs(i.bytes.data(), i.bytes.size()); },
            "C++ orv::pageCrcs: the CRC of each 2048-byte page, as the upload sends them (list of int).")
        .def_property_readonly(
            "warning", [](const orv::FirmwareImage& i) { return textOf(i.warning); },
            "C++ FirmwareImage::warning: what force let through, or an empty text.")
        .def("__repr__", [](const orv::FirmwareImage& i) {
            return std::string("<tessel.FirmwareImage ") + orv::imageFormatName(i.format) + ", " +
                   std::to_string(i.bytes.size()) + " bytes>";
        });
    m.attr("APPLICATION_START_ADDRESS") = orv::APPLICATION_START_ADDRESS;
    m.attr("PAGE_SIZE") = orv::wire::PAGE_SIZE;
    m.attr("MAX_IMAGE_SIZE") = orv::MAX_IMAGE_SIZE;
    m.def("read_image", &readImage, py::arg("path"), py::arg("force") = false,
          "Reads and checks a raw binary, Intel HEX or ELF file (told by its content). Raises tessel.ImageError "
          "(a ValueError) naming the file, the problem and where; force lets a vector table that is not an "
          "application's through, with image.warning set. Only a regular file is read, no larger than an image "
          "file can be, and only when it stood still while it was read; a raw binary changed within the last "
          "second is watched until it has stood still for one (blocks that long, without the interpreter "
          "lock). path: str, bytes or os.PathLike.");

    py::class_<UploaderHandle>(m, "Uploader",
                               "C++ orv::Uploader: the upload engine, writing an image into one drive through "
                               "its bootloader. Its progress and messages go where the library's lines go.")
        .def(py::init([](TesselHandle& tessel, const py::object& image) {
                 return std::make_unique<UploaderHandle>(tessel, imageBytes(image));
             }),
             py::arg("tessel"), py::arg("image"), py::keep_alive<1, 2>(),
             "C++ Uploader(adapter, image, length): an engine for this adapter; image is a "
             "tessel.FirmwareImage or the application's bytes (copied). Sends nothing.")
        .def("perform", &UploaderHandle::perform, py::arg("id"), py::arg("fromBootloader"),
             "C++ Uploader::perform(id, fromBootloader): sends the bootloader enter command (unless "
             "fromBootloader), switches the adapter to 1 Mbit/s, then through pass-through frames the init, "
             "each page (32 chunks of 64 bytes and its CRC) and boot commands. True when every page was taken. "
             "Blocks for the whole upload (seconds), without the interpreter lock.")
        .def_property_readonly(
            "imageSize", [](const UploaderHandle& u) { return u.engine().imageSize; },
            "C++ Uploader::imageSize: the image's length in bytes.")
        .def_property_readonly(
            "pageCount", [](const UploaderHandle& u) { return u.engine().pageCount; },
            "C++ Uploader::pageCount: the 2048-byte pages the image fills.")
        .def_property_readonly(
            "currentPage", [](const UploaderHandle& u) { return u.engine().currentPage; },
            "C++ Uploader::currentPage: the page the latest perform() reached.")
        .def_property_readonly(
            "failedStep",
            [](const UploaderHandle& u) -> std::optional<orv::FlashStep> {
                if (u.engine().failedStep() == orv::FlashStep::None) return std::nullopt;
                return u.engine().failedStep();
            },
            "C++ Uploader::failedStep(): where the latest perform() stopped: None when every page was taken, "
            "else a tessel.FlashStep, INIT, PAGE_PROGRAM, PAGE_DATA or PAGE_CRC (the command the bootloader "
            "did not acknowledge), which prints as and equals 'init', 'page program' ...")
        .def_property_readonly(
            "failedPage",
            [](const UploaderHandle& u) -> std::optional<int> {
                if (u.engine().failedPage() < 0) return std::nullopt;
                return u.engine().failedPage();
            },
            "C++ Uploader::failedPage: the 0-based page of a failed chunk or write command; None otherwise.");
}

// tessel.adapters(): every adapter node, without opening any.
py::list adapterNodes(const std::string& dev, const std::string& sys) {
    // Builds one dictionary per node and opens none of them, so it can be called while a Tessel is
    // open in this process or in another. With no adapter present the list is empty.
    DiscoveryRoots roots;
    roots.dev = dev;
    roots.sys = sys;
    py::list nodes;
    for (const AdapterNodeInfo& info : listAdapterNodes(roots)) {
        py::dict node;
        node["node"] = info.path;
        // Both arms are wrapped in py::object because None and a string are different C++ types
        // and the conditional needs one common type.
        node["by_id"] = info.byIdLink.empty() ? py::object(py::none()) : py::object(py::str(info.byIdLink));
        node["serial"] = info.serial.empty() ? py::object(py::none()) : py::object(py::str(info.serial));
        // A process id of 0 stands for a node without a lock found on it, so in_use is False and
        // pid is None. The command is tested by itself, since the holder's name can be unreadable
        // although its id is known: then in_use is True, pid is a number and command is None.
        node["in_use"] = info.holder.pid > 0;
        node["pid"] = info.holder.pid > 0 ? py::object(py::int_(info.holder.pid)) : py::object(py::none());
        node["command"] =
            info.holder.command.empty() ? py::object(py::none()) : py::object(py::str(info.holder.command));
        nodes.append(node);
    }
    return nodes;
}

// --- PEP 8 names ---------------------------------------------------------------
// Everything above carries the C++ library's names, a mirror kept for the
// scripts written against it. Here are the same objects under PEP 8 names:
// the API documented first. A PEP 8 operation that can fail raises the
// tessel.errors class of its failure, with the library's message, where the
// mirror returns False or None.

template <typename Bound>
py::class_<Bound> boundClass(py::module_& m, const char* name) {
    return py::reinterpret_borrow<py::class_<Bound>>(m.attr(name));
}

// "replyLagMs" -> "reply_lag_ms".
std::string pep8Name(std::string_view cppName) {
    std::string name;
    for (char character : cppName) {
        if (std::isupper(static_cast<unsigned char>(character)) != 0) {
            name += '_';
            character = char(std::tolower(static_cast<unsigned char>(character)));
        }
        name += character;
    }
    return name;
}

void bindPep8Dx45(py::module_& m) {
    using orv::Dx45;
    auto cls = boundClass<Dx45>(m, "Dx45");
    cls.def_property_readonly("id", &Dx45::getId, "The drive's CAN id.");
    cls.def_property_readonly("position", &Dx45::getPosition,
                              "The position of the newest response record (0 before the first).");
    cls.def_property_readonly("velocity", &Dx45::getVelocity,
                              "The velocity of the newest response record (0 before the first).");
    cls.def_property_readonly("torque", &Dx45::getTorque,
                              "The torque of the newest response record (0 before the first).");
    cls.def_property_readonly(
        "status_word", &Dx45::getStatusWord,
        "The status word of the newest response record (bit 0 enabled, bits 8 to 10 the control mode).");
    cls.def_property_readonly(
        "control_mode", &Dx45::getControlMode,
        "The mode the drive last acknowledged through Tessel.set_drive_mode with this drive (a Dx45Mode_E).");
    cls.def_property_readonly("records_taken", &Dx45::getRecordsTaken,
                              "Response records this drive took since the update loop's last begin.");
    cls.def_property_readonly("last_record_ns", &Dx45::getLastRecordNs,
                              "When the newest record was taken, CLOCK_MONOTONIC in nanoseconds; 0 before the first.");
    cls.attr("last_record_time") = cls.attr("lastRecordTime");
    for (const char* setting : {"positionTarget", "velocityTarget", "torqueTarget", "maxTorque", "maxVelocity",
                                "positionControllerParams", "velocityControllerParams", "impedanceControllerParams"})
        cls.attr(py::str(pep8Name(setting))) = cls.attr(setting);
    cls.def("set_position_target", &Dx45::setPositionTarget, py::arg("target"),
            "The position the update loop's next frames carry.");
    cls.def("set_velocity_target", &Dx45::setVelocityTarget, py::arg("target"),
            "The velocity the update loop's next frames carry.");
    cls.def("set_torque_target", &Dx45::setTorqueTarget, py::arg("target"),
            "The torque the update loop's next frames carry.");
    cls.def("set_targets", &Dx45::setTargets, py::arg("position"), py::arg("velocity"), py::arg("torque"),
            "All three targets at once, so no frame carries a mix of old and new.");
    cls.def("set_position_controller_params", &Dx45::setPositionControllerParams, py::arg("p1"), py::arg("p2"),
            py::arg("p3"), py::arg("p4"), "The position regulator's four parameters, sent in a regulator frame.");
    cls.def("set_velocity_controller_params", &Dx45::setVelocityControllerParams, py::arg("p1"), py::arg("p2"),
            py::arg("p3"), py::arg("p4"), "The velocity regulator's four parameters, sent in a regulator frame.");
    cls.def("set_impedance_controller_params", &Dx45::setImpedanceControllerParams, py::arg("p1"), py::arg("p2"),
            "The impedance regulator's two parameters, sent in a regulator frame.");
    cls.def("set_max_torque", &Dx45::setMaxTorque, py::arg("limit"),
            "The torque limit; reaches the drive with the next regulator frame that carries it.");
    cls.def("set_max_velocity", &Dx45::setMaxVelocity, py::arg("limit"),
            "The velocity limit; reaches the drive with the next regulator frame that carries it.");
}

void bindPep8LoopFigures(py::module_& m) {
    auto cls = boundClass<orv::UpdateLoopFigures>(m, "UpdateLoopFigures");
    for (const char* figure : {"framesWritten", "failedWrites", "repliesRead", "shortReplies", "otherKindReplies",
                               "realignedCycles", "joinedReplies", "droppedRecords", "replyBacklog", "replyLagMs"})
        cls.attr(py::str(pep8Name(figure))) = cls.attr(figure);
}

void bindPep8Tessel(py::module_& m) {
    auto cls = boundClass<TesselHandle>(m, "Tessel");
    cls.def_property_readonly(
        "answered_at_start", [](TesselHandle& h) { return h.get().answeredAtStart(); },
        "True when the adapter answered the reset and data-rate requests of construction.");
    cls.def_property_readonly(
        "in_update_mode", [](TesselHandle& h) { return h.get().inUpdateMode(); },
        "True from an answered begin_update() to an answered end frame; sends nothing.");
    cls.def_property_readonly(
        "in_config_mode", [](TesselHandle& h) { return h.get().inConfigMode(); },
        "Not in_update_mode: the adapter takes requests; sends nothing.");
    cls.def_property_readonly(
        "adapter_unavailable", [](TesselHandle& h) { return h.get().adapterUnavailable(); },
        "True when the latest write to the adapter failed (it was unplugged); sends nothing.");
    cls.def_property_readonly(
        "device_path", [](TesselHandle& h) { return h.get().usb->devicePath; },
        "The adapter's node, such as /dev/ttyACM0.");
    cls.def_property_readonly(
        "frames_sent", [](TesselHandle& h) { return int(h.get().msgsSent); },
        "Update frames the loop wrote since its last begin.");
    cls.def_property_readonly(
        "replies_received", [](TesselHandle& h) { return int(h.get().msgsReceived); },
        "Update replies the loop handed to the drives since its last begin.");
    cls.def(
        "loop_figures", [](TesselHandle& h) { return h.get().loopFigures(); },
        "The update loop's own figures since its last begin (an UpdateLoopFigures); sends nothing, safe while "
        "the loop runs.");
    cls.def("set_verbose", onAdapter(&orv::Tessel::setVebose), py::arg("verbose"),
            "Turns the library's \"[TESSEL] \" lines on or off; sends nothing.");
    cls.def_property_readonly("drives", &registeredDrives,
                              "The registered drives in the order added, each the drive itself (not a copy).");
    cls.def(
        "drive", [](TesselHandle& h, uint16_t driveId) -> orv::Dx45& { return findDrive(h, driveId); },
        py::arg("drive_id"), py::return_value_policy::reference_internal,
        "The registered drive itself (not a copy), the one the update loop serves; sends nothing. Raises "
        "tessel.DriveNotRegistered when the id is not registered.");
}

// The operations that wait for the adapter, each raising the tessel.errors
// class of its failure with the library's message (the try* forms of
// orv::Tessel, which print none of the mirror's lines). The failure is thrown
// as a LibraryFailure while the interpreter lock is let go and becomes the
// Python exception once it is held again (bindExceptions).
struct LibraryFailure : std::runtime_error {
    explicit LibraryFailure(const orv::Result& result)
        : std::runtime_error(result.message()), failure(result.failure()) {}
    orv::Failure failure;
};

void require(const orv::Result& result) {
    if (!result) throw LibraryFailure(result);
}

// The one place that names the Python class of each kind of failure.
const char* errorClassName(orv::Failure failure) {
    switch (failure) {
        case orv::Failure::NoReply: return "NoReply";
        case orv::Failure::Refused: return "Refused";
        case orv::Failure::OtherKind: return "UnexpectedReply";
        case orv::Failure::InUpdateMode: return "InUpdateMode";
        case orv::Failure::NotRegistered: return "DriveNotRegistered";
        case orv::Failure::AdapterGone: return "AdapterGone";
        case orv::Failure::BadImage: return "ImageError";
        case orv::Failure::BadArgument: return "BadArgument";
        case orv::Failure::NotFound:
        case orv::Failure::Busy:
        case orv::Failure::NotAnAdapter:
        case orv::Failure::NoPermission:
        case orv::Failure::None: break;
    }
    return "TesselError";
}

// A bound method on the adapter from a try* member of orv::Tessel: the call
// runs under an AdapterCall and raises its failure.
template <typename... Args>
auto raisingOnAdapter(orv::Result (orv::Tessel::*method)(Args...)) {
    return [method](TesselHandle& handle, Args... args) {
        AdapterCall call(handle);
        require((call.tessel().*method)(args...));
    };
}

// A drive command for a drive id and for a drive, as the C++ overloads are:
// `command(tessel, idOrDrive, extra...)` returns the library's Result.
template <typename... Extra, typename Command>
void bindDriveCommand(py::class_<TesselHandle>& cls, const char* name, Command command,
                      const std::vector<py::arg>& extraNames, const char* doc) {
    auto byId = [command](TesselHandle& h, uint16_t id, Extra... extra) {
        AdapterCall call(h);
        require(command(call.tessel(), id, extra...));
    };
    auto byDrive = [command](TesselHandle& h, orv::Dx45& drive, Extra... extra) {
        AdapterCall call(h);
        require(command(call.tessel(), drive, extra...));
    };
    if constexpr (sizeof...(Extra) == 0) {
        cls.def(name, byId, py::arg("drive_id"), doc);
        cls.def(name, byDrive, py::arg("drive"), doc);
    } else {
        cls.def(name, byId, py::arg("drive_id"), extraNames.at(0), doc);
        cls.def(name, byDrive, py::arg("drive"), extraNames.at(0), doc);
    }
}

// The bus scan: every id heard, in the adapter's order. An id above 2047
// (two drives answering as one) is returned with the others, for the caller
// to judge, rather than raised.
std::vector<uint16_t> scanIds(TesselHandle& handle) {
    std::vector<uint16_t> heard;
    AdapterCall call(handle);
    const orv::Result scanned = call.tessel().tryPing(heard);
    if (!scanned && !(scanned.failure() == orv::Failure::OtherKind && !heard.empty())) throw LibraryFailure(scanned);
    return heard;
}

py::bytes passThroughRaising(TesselHandle& handle, uint16_t driveId, const py::bytes& payload, int timeoutMs) {
    const std::string sent = payload;
    char answer[MAX_PASS_THROUGH_PAYLOAD] = {};
    int answerLength = 0;
    {
        AdapterCall call(handle);
        require(call.tessel().trySengGenericFDCanFrame(driveId, int(sent.size()), sent.data(), answer, timeoutMs,
                                                       &answerLength));
    }
    return py::bytes(answer, size_t(std::clamp(answerLength, 0, MAX_PASS_THROUGH_PAYLOAD)));
}

py::str diagnosticTextRaising(TesselHandle& handle, uint16_t driveId) {
    char text[orv::wire::REPLY_BUFFER_SIZE] = {};
    {
        AdapterCall call(handle);
        require(call.tessel().trySetupDx45Diagnostic(driveId, text, sizeof text));
    }
    return textOf(text);
}

// begin() and end() say only yes or no, and their contract names each no:
// begin refuses in update mode and fails when the adapter does not answer
// the begin frame; end stops the loop's threads in any case and leaves the
// update mode on only when the end frame went unanswered. Under one
// AdapterCall no other call changes the mode in between.
void beginUpdate(TesselHandle& handle) {
    AdapterCall call(handle);
    orv::Tessel& tessel = call.tessel();
    if (tessel.inUpdateMode())
        throw LibraryFailure(orv::Result::failed(orv::Failure::InUpdateMode, "begin: the update loop runs already"));
    if (!tessel.begin())
        throw LibraryFailure(orv::Result::failed(orv::Failure::NoReply, "begin: no reply to the begin frame"));
}

void endUpdate(TesselHandle& handle) {
    AdapterCall call(handle);
    orv::Tessel& tessel = call.tessel();
    if (!tessel.inUpdateMode()) return;
    tessel.end();
    if (tessel.inUpdateMode())
        throw LibraryFailure(orv::Result::failed(orv::Failure::NoReply, "end: no reply to the end frame"));
}

void bindPep8Commands(py::module_& m) {
    auto cls = boundClass<TesselHandle>(m, "Tessel");
    cls.def("begin_update", &beginUpdate,
            "Sends the begin frame (06 00, up to 10 ms) and starts the update loop's threads: an update frame "
            "with every registered drive's record every 10 ms, and the replies handed to the drives. Returns at "
            "once after that. Raises InUpdateMode when the loop runs already, NoReply when the adapter did not "
            "answer.");
    cls.def("end_update", &endUpdate,
            "Stops the loop's threads (within about 100 ms), reads replies still on their way (at most 100 ms) "
            "and sends the end frame (07 00, up to 10 ms); nothing when the loop does not run. Raises NoReply "
            "when the end frame went unanswered: the update mode then stays on (in_update_mode), for another "
            "try.");
    cls.def("reset_adapter", raisingOnAdapter(&orv::Tessel::tryReset),
            "Sends the reset frame (09 00) and waits up to 100 ms for any reply; the adapter forgets its "
            "registered drives and leaves the update loop. Raises NoReply when none came.");
    cls.def(
        "set_bus_rate",
        [](TesselHandle& h, DataRate rate) {
            AdapterCall call(h);
            require(call.tessel().tryConfigTesselBaudrate(rate.value));
        },
        py::arg("rate"),
        "Sends the data-rate frame (02 rate) and waits up to 50 ms; raises unless the adapter echoed it with "
        "status 1. rate: a TesselBaudrate_E or '1M', '2M', '5M', '8M'.");
    cls.def("scan", &scanIds,
            "Sends the scan frame (01 00) and waits up to 2.5 s: the ids of the drives that answered, in the "
            "adapter's order (empty when none did), ids above 2047 (garbled answers: two drives sharing an id) "
            "included. Raises NoReply when the adapter gave no scan reply, UnexpectedReply for a reply of "
            "another kind.");
    cls.def("add_drive", raisingOnAdapter(&orv::Tessel::tryAddDx45), py::arg("drive_id"),
            "Registers the drive with the adapter for the update loop (03 id, up to 100 ms) and appends it to "
            "drives. Raises InUpdateMode in update mode, BadArgument with 14 drives (MAX_UPDATE_DRIVES) "
            "registered, else what the adapter's answer says.");
    cls.def("pass_through", &passThroughRaising, py::arg("drive_id"), py::arg("payload"), py::arg("timeout_ms"),
            "Sends up to 64 payload bytes to the drive in a pass-through frame (kind 4) and waits up to "
            "timeout_ms (the adapter waits timeout_ms - 3 for the drive); the drive's answer as bytes. Raises "
            "BadArgument for a longer payload (nothing sent).");
    cls.def("blink_drive", raisingOnAdapter(&orv::Tessel::tryConfigDx45Blink), py::arg("drive_id"),
            "Sends the blink command (drive frame 0x00) and waits up to 500 ms; raises unless the drive "
            "acknowledged it.");
    bindDriveCommand(
        cls, "enable_drive", [](orv::Tessel& t, auto&& drive) { return t.tryControlDx45Enable(drive, true); }, {},
        "Sends enable (drive frame 0x01) and waits up to 50 ms; raises unless the drive acknowledged it. A drive "
        "id or a Dx45.");
    bindDriveCommand(
        cls, "disable_drive", [](orv::Tessel& t, auto&& drive) { return t.tryControlDx45Enable(drive, false); }, {},
        "Sends disable (drive frame 0x01) and waits up to 50 ms; raises unless the drive acknowledged it. With "
        "a registered drive, an acknowledged disable also forgets its regulator settings.");
    bindDriveCommand<orv::Dx45Mode_E>(
        cls, "set_drive_mode",
        [](orv::Tessel& t, auto&& drive, orv::Dx45Mode_E mode) { return t.tryControlDx45Mode(drive, mode); },
        {py::arg("mode")},
        "Sends the control mode (drive frame 0x02; a Dx45Mode_E) and waits up to 50 ms; raises unless the drive "
        "acknowledged it (DriveNotRegistered, sending nothing, for a drive not added); the drive's model then "
        "takes the mode.");
    bindDriveCommand(
        cls, "zero_drive_encoder", [](orv::Tessel& t, auto&& drive) { return t.tryControlDx45SetEncoderZero(drive); },
        {},
        "Makes the drive's present position its zero (drive frame 0x03); waits up to 50 ms; raises unless the "
        "drive acknowledged it.");
    cls.def("set_current_limit", raisingOnAdapter(&orv::Tessel::tryConfigDx45SetCurrentLimit), py::arg("drive_id"),
            py::arg("amps"),
            "Sends the current limit in amperes (drive frame 0x04) and waits up to 50 ms; raises unless the drive "
            "acknowledged it.");
    cls.def(
        "set_drive_can",
        [](TesselHandle& h, uint16_t id, uint16_t newId, DataRate rate, unsigned int watchdogMs) {
            AdapterCall call(h);
            require(call.tessel().tryConfigDx45Can(id, newId, rate.value, watchdogMs));
        },
        py::arg("drive_id"), py::arg("new_id"), py::arg("new_rate"), py::arg("watchdog_ms"),
        "Sends the drive's new CAN id, data rate and watchdog in milliseconds (0: none) in a CAN configuration "
        "frame (kind 5, drive frame 0x20) and waits up to 100 ms; raises unless the drive acknowledged it (it "
        "then answers only there). new_rate: a TesselBaudrate_E or '1M', '2M', '5M', '8M'.");
    cls.def("save_drive_configuration", raisingOnAdapter(&orv::Tessel::tryConfigDx45Save), py::arg("drive_id"),
            "Sends the save command (drive frame 0x21): the drive keeps its settings over a power cycle; waits up "
            "to 500 ms; raises unless the drive acknowledged it.");
    cls.def("diagnostic_text", &diagnosticTextRaising, py::arg("drive_id"),
            "Sends the diagnostic request (drive frame 0x69) and waits up to 50 ms: the drive's text (a reply "
            "counts whatever its status byte says). Raises NoReply when no reply came.");
    cls.def("start_calibration", raisingOnAdapter(&orv::Tessel::trySetupDx45Calibration), py::arg("drive_id"),
            "Starts the drive's calibration (drive frame 0x70) and waits up to 50 ms; raises unless the drive "
            "acknowledged it.");
}

void bindPep8Names(py::module_& m) {
    bindPep8Dx45(m);
    bindPep8LoopFigures(m);
    bindPep8Tessel(m);
    bindPep8Commands(m);
    auto recorder = boundClass<UpdateReplyRecorder>(m, "UpdateReplyRecorder");
    recorder.attr("fresh_rows") = recorder.attr("freshRows");
    auto uploader = boundClass<UploaderHandle>(m, "Uploader");
    for (const char* figure : {"imageSize", "pageCount", "currentPage", "failedStep", "failedPage"})
        uploader.attr(py::str(pep8Name(figure))) = uploader.attr(figure);
    m.attr("DataRate") = m.attr("TesselBaudrate_E");
    m.attr("DriveMode") = m.attr("Dx45Mode_E");
    m.attr("AdapterMode") = m.attr("TesselMode_E");
    m.def("timestamp_ms", &orv::getTimestamp, "The wall clock in whole milliseconds since the Unix epoch.");
}

void bindExceptions(py::module_& m) {
    for (const char* name :
         {"TesselError", "NoReply", "Refused", "UnexpectedReply", "InUpdateMode", "DriveNotRegistered", "AdapterGone",
          "BadArgument", "ImageError", "AdapterNotFound", "AdapterBusy"})
        m.attr(name) = errorClass(name);
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the translator type pybind11 takes
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const AdapterBusyError& busy) {
            const py::object type = errorClass("AdapterBusy");
            py::object raised = type(textOf(busy.what()));
            raised.attr("errno") = busy.errorNumber;
            raised.attr("node") = textOf(busy.node);
            raised.attr("pid") = busy.pid;
            PyErr_SetObject(type.ptr(), raised.ptr());
        } catch (const AdapterNotFoundError& error) {
            // One argument keeps str(error) the link's own words (an OSError
            // with strerror set would print that instead); errno is set.
            const py::object type = errorClass("AdapterNotFound");
            py::object raised = type(textOf(error.what()));
            raised.attr("errno") = error.errorNumber;
            raised.attr("reason") = textOf(error.reason);
            PyErr_SetObject(type.ptr(), raised.ptr());
        } catch (const ImageError& refusal) {
            PyErr_SetObject(errorClass("ImageError").ptr(), textOf(refusal.what()).ptr());
        } catch (const LibraryFailure& failure) {
            PyErr_SetObject(errorClass(errorClassName(failure.failure)).ptr(), textOf(failure.what()).ptr());
        }
    });
}

}  // namespace

PYBIND11_MODULE(_tessel, m) {
    m.doc() = "Bindings of the Tessel library (adapter, drives, update loop): PEP 8 names, the C++ names as a mirror.";
    m.attr("__version__") = TESSEL_PROJECT_VERSION;
    bindExceptions(m);
    bindEnums(m);
    bindDx45(m);
    bindLoopFigures(m);
    bindTessel(m);
    bindRecorder(m);
    bindUpload(m);
    tessel_python::bindFlashForms(m);
    bindPep8Names(m);
    m.def("getTimestamp", &orv::getTimestamp,
          "C++ orv::getTimestamp(): the wall clock in whole milliseconds since the Unix epoch.");
    m.def("adapters", &adapterNodes, py::kw_only(), py::arg("dev") = "/dev", py::arg("sys") = "/sys",
          "Every adapter node (/dev/ttyACM<n> with the adapter's USB id), in the order of their numbers, without "
          "opening any: dicts with node, by_id, serial, in_use, pid and command (None where unknown).");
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
