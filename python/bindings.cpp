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
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "firmwareImage.h"
#include "tessel.h"
#include "uploader.h"

namespace py = pybind11;

namespace {

// The serial link's own words when discovery finds nothing it can open.
const char* const DEVICE_NOT_FOUND = "[USB] Device not found! Try re-plugging the device!";
constexpr int MAX_PASS_THROUGH_PAYLOAD = 64;

// No adapter to open: errno is ENODEV when discovery matched none, or the
// error of opening the node it matched (EACCES: the user may not open it).
struct AdapterNotFoundError : std::runtime_error {
    AdapterNotFoundError(const std::string& text, int code) : std::runtime_error(text), errorNumber(code) {}
    int errorNumber;
};

// The adapter's node is held by another program (or by this one): raised as
// tessel.AdapterBusy, an AdapterNotFound that carries the node and the holder.
struct AdapterBusyError : AdapterNotFoundError {
    AdapterBusyError(const std::string& message, std::string busyNode, int holderPid)
        : AdapterNotFoundError(message, EBUSY), node(std::move(busyNode)), pid(holderPid) {}
    std::string node;
    int pid;  // 0 when the holder could not be found
};

// The link's line settings are process-wide, so the library takes one Tessel
// per process; the bindings refuse a second one themselves, with an exception,
// before the library would end the process.
std::mutex openNodeLock;
std::string openNode;  // the node of the Tessel open in this process; "" when none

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
                               opened.openError != 0 ? opened.openError : ENODEV);
}

orv::TesselBaudrate_E baudrateFromText(const std::string& text) {
    static const std::pair<const char*, orv::TesselBaudrate_E> rates[] = {
        {"1M", orv::CAN_BAUD_1M}, {"2M", orv::CAN_BAUD_2M}, {"5M", orv::CAN_BAUD_5M}, {"8M", orv::CAN_BAUD_8M}};
    for (const auto& rate : rates)
        if (text == rate.first) return rate.second;
    throw py::value_error("CAN data rate '" + text + "' is not one of 1M, 2M, 5M, 8M");
}

// A data rate as the enumeration or as its text ("1M", "2M", "5M", "8M").
orv::TesselBaudrate_E toBaudrate(const py::handle& rate) {
    if (py::isinstance<orv::TesselBaudrate_E>(rate)) return rate.cast<orv::TesselBaudrate_E>();
    if (py::isinstance<py::str>(rate)) return baudrateFromText(rate.cast<std::string>());
    throw py::type_error("a CAN data rate is a tessel.TesselBaudrate_E or one of the texts 1M, 2M, 5M, 8M");
}

class UpdateReplyRecorder;

// Owns one orv::Tessel for Python. close() ends the update mode and closes the
// adapter before the Python object goes away; the drives handed out stay
// readable afterwards because the list's storage is kept (moving a vector
// keeps its elements where they are), and recorders still running are
// stopped first.
class TesselHandle {
public:
    TesselHandle(orv::TesselBaudrate_E baudrate, bool verbose, const DiscoveryRoots& roots, const std::string& device);
    ~TesselHandle() { close(); }
    TesselHandle(const TesselHandle&) = delete;
    TesselHandle& operator=(const TesselHandle&) = delete;

    orv::Tessel& get() {
        if (!tessel_) throw py::value_error("operation on a closed Tessel");
        return *tessel_;
    }
    bool closed() const { return !tessel_; }
    // Waits for the loop's threads: call it without the interpreter lock.
    void close();
    bool addDx45(uint16_t driveId);

    void attach(UpdateReplyRecorder* recorder);
    void detach(UpdateReplyRecorder* recorder);

private:
    std::unique_ptr<orv::Tessel> tessel_;
    std::vector<orv::Dx45> closedDrives_;
    std::mutex recordersLock_;
    std::vector<UpdateReplyRecorder*> recorders_;
};

// One reading of one drive, taken when an update reply had been handed out,
// with the targets the drive was given at that moment.
struct ReplyRow {
    double seconds;
    uint16_t driveId;
    float position;
    float velocity;
    float torque;
    uint16_t statusWord;
    float positionTarget;
    float velocityTarget;
    float torqueTarget;
};

// Watches the update loop's count of handed-out replies and, each time it
// moves, takes one reading of every registered drive that took a new record
// since the last reading: a drive whose record a reply did not carry (cut
// short, another drive's id) gets no row, so a gap in the rows is a gap on the
// bus. The library offers no call per reply, and the count moves only after
// every drive got its record. A poller of its own (1 ms) so that no reading
// waits for the interpreter lock. `replies` counts the replies handed out
// since start(); those that came and went between two polls have no reading
// and are counted in `missed`. A row's time is when its record was read.
class UpdateReplyRecorder {
public:
    explicit UpdateReplyRecorder(TesselHandle& handle) : handle_(handle), tessel_(handle.get()) {
        handle_.attach(this);
    }
    ~UpdateReplyRecorder() {
        stop();
        handle_.detach(this);
    }
    UpdateReplyRecorder(const UpdateReplyRecorder&) = delete;
    UpdateReplyRecorder& operator=(const UpdateReplyRecorder&) = delete;

    void start() {
        if (poller_.joinable()) throw py::value_error("the recorder is already running");
        if (!tessel_.inUpdateMode()) throw py::value_error("the update loop is not running: call begin() first");
        stopRequested_ = false;
        startNs_ = monotonicNowNs();
        {
            std::lock_guard<std::mutex> hold(rowsLock_);
            lastTaken_.clear();
            for (const orv::Dx45& drive : tessel_.dx45s) lastTaken_.push_back(drive.getRecordsTaken());
            freshRows_.assign(tessel_.dx45s.size(), 0);
        }
        poller_ = std::thread(&UpdateReplyRecorder::poll, this);
    }

    void stop() {
        stopRequested_ = true;
        if (poller_.joinable()) poller_.join();
    }

    std::vector<ReplyRow> take() {
        std::lock_guard<std::mutex> hold(rowsLock_);
        std::vector<ReplyRow> taken;
        taken.swap(rows_);
        return taken;
    }

    long replies() const { return replies_; }
    long missed() const { return missed_; }
    // Rows per drive id since start(): the fresh records read.
    std::vector<std::pair<uint16_t, long>> freshRows() {
        std::lock_guard<std::mutex> hold(rowsLock_);
        std::vector<std::pair<uint16_t, long>> counts;
        for (size_t i = 0; i < freshRows_.size() && i < tessel_.dx45s.size(); ++i)
            counts.emplace_back(tessel_.dx45s[i].getId(), freshRows_[i]);
        return counts;
    }

private:
    static int64_t monotonicNowNs() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    void poll() {
        using clock = std::chrono::steady_clock;
        int32_t seen = tessel_.msgsReceived;
        auto next = clock::now();
        while (!stopRequested_) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            if (clock::now() - next > std::chrono::milliseconds(10)) next = clock::now();
            const int32_t count = tessel_.msgsReceived;
            if (count == seen) continue;
            // begin() sets the count back to 0: a count that went down belongs to a new loop.
            const long arrived = count > seen ? long(count) - seen : long(count);
            seen = count;
            if (arrived == 0) continue;
            replies_ += arrived;
            missed_ += arrived - 1;
            readFreshDrives();
        }
    }

    void readFreshDrives() {
        std::vector<ReplyRow> reading;
        reading.reserve(tessel_.dx45s.size());
        std::lock_guard<std::mutex> hold(rowsLock_);
        for (size_t i = 0; i < tessel_.dx45s.size() && i < lastTaken_.size(); ++i) {
            const orv::Dx45 snapshot(tessel_.dx45s[i]);  // one lock: the values belong together
            const uint64_t taken = snapshot.getRecordsTaken();
            // Fewer than before: a new loop began, and every record since is new.
            if (taken == lastTaken_[i]) continue;
            lastTaken_[i] = taken;
            ++freshRows_[i];
            const double seconds = double(snapshot.getLastRecordNs() - startNs_) / 1e9;
            rows_.push_back({seconds, snapshot.canId, snapshot.position, snapshot.velocity, snapshot.torque,
                             snapshot.statusWord, snapshot.positionTarget, snapshot.velocityTarget,
                             snapshot.torqueTarget});
        }
    }

    TesselHandle& handle_;
    orv::Tessel& tessel_;
    std::thread poller_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<long> replies_{0};
    std::atomic<long> missed_{0};
    int64_t startNs_ = 0;
    std::mutex rowsLock_;
    std::vector<ReplyRow> rows_;
    std::vector<uint64_t> lastTaken_;
    std::vector<long> freshRows_;
};

TesselHandle::TesselHandle(orv::TesselBaudrate_E baudrate, bool verbose, const DiscoveryRoots& roots,
                           const std::string& device) {
    std::unique_lock<std::mutex> hold(openNodeLock);
    if (!openNode.empty())
        throw std::runtime_error("a Tessel is open in this process already (on " + openNode +
                                 "): one process drives one adapter; close that one first, or use one process "
                                 "per adapter");
    AdapterOpening opened = requireAdapter(roots, device);
    openNode = opened.path;
    hold.unlock();
    py::gil_scoped_release unlocked;
    tessel_ = std::make_unique<orv::Tessel>(baudrate, verbose, std::move(opened));
    // References to drives must outlive later addDx45 calls, and the library
    // takes at most MAX_UPDATE_DRIVES: with that room reserved the list never
    // moves its drives.
    tessel_->dx45s.reserve(orv::MAX_UPDATE_DRIVES);
}

void TesselHandle::close() {
    if (!tessel_) return;
    {
        std::lock_guard<std::mutex> hold(recordersLock_);
        for (UpdateReplyRecorder* recorder : recorders_) recorder->stop();
    }
    if (tessel_->inUpdateMode()) tessel_->end();
    closedDrives_ = std::move(tessel_->dx45s);
    tessel_.reset();
    std::lock_guard<std::mutex> hold(openNodeLock);
    openNode.clear();
}

bool TesselHandle::addDx45(uint16_t driveId) {
    orv::Tessel& tessel = get();
    // Beyond the reserved room the list would move its drives under the
    // references Python holds; the library refuses such a drive anyway.
    if (tessel.dx45s.size() >= tessel.dx45s.capacity()) return false;
    return tessel.addDx45(driveId);
}

void TesselHandle::attach(UpdateReplyRecorder* recorder) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    recorders_.push_back(recorder);
}

void TesselHandle::detach(UpdateReplyRecorder* recorder) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    recorders_.erase(std::remove(recorders_.begin(), recorders_.end(), recorder), recorders_.end());
}

orv::Dx45& findDrive(orv::Tessel& tessel, uint16_t driveId) {
    try {
        return tessel.getDx45FromList(driveId);
    } catch (const char* notFound) {
        throw py::value_error(notFound);
    }
}

// The pass-through with Python bytes: the drive's answer, or None when the
// exchange failed. The answer's length is the reply's, read right after the call.
std::optional<py::bytes> passThrough(TesselHandle& handle, uint16_t driveId, const py::bytes& payload, int timeoutMs) {
    const std::string sent = payload;
    if (sent.size() > size_t(MAX_PASS_THROUGH_PAYLOAD))
        throw py::value_error("a pass-through payload holds at most 64 bytes, not " + std::to_string(sent.size()));
    orv::Tessel& tessel = handle.get();
    char answer[MAX_PASS_THROUGH_PAYLOAD] = {};
    int answerLength = 0;
    {
        py::gil_scoped_release unlocked;
        if (!tessel.sengGenericFDCanFrame(driveId, int(sent.size()), sent.data(), answer, timeoutMs)) return {};
        answerLength = tessel.usb->bytesReceived - 2;
    }
    return py::bytes(answer, size_t(std::max(answerLength, 0)));
}

// The diagnostic, returning the drive's text instead of only printing it: the
// text runs from reply byte 2 to its first zero, never past the reply.
std::optional<std::string> diagnosticText(TesselHandle& handle, uint16_t driveId) {
    orv::Tessel& tessel = handle.get();
    std::string text;
    {
        py::gil_scoped_release unlocked;
        if (!tessel.setupDx45Diagnostic(driveId)) return std::nullopt;
        const int received = tessel.usb->bytesReceived;
        if (received > 2)
            text.assign(tessel.usb->rxBuffer + 2, strnlen(tessel.usb->rxBuffer + 2, size_t(received - 2)));
    }
    return text;
}

// Standard error for the library's lines, where a line that repeats the one
// before is written once: a loop that fails the same way every cycle (an
// unplugged adapter) says so once, not a hundred times a second. Written by
// the caller's thread and the loop's threads, hence the lock; it is taken only
// to write a line, which the loop does only when something failed.
class RepeatCollapsingBuffer : public std::streambuf {
public:
    explicit RepeatCollapsingBuffer(std::streambuf* target) : target_(target) {}

protected:
    int overflow(int character) override {
        if (character == traits_type::eof()) return traits_type::not_eof(character);
        std::lock_guard<std::mutex> hold(lock_);
        line_.push_back(char(character));
        if (character == '\n') endLine();
        return character;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::streamsize i = 0; i < count; ++i) {
            line_.push_back(text[i]);
            if (text[i] == '\n') endLine();
        }
        return count;
    }
    int sync() override {
        std::lock_guard<std::mutex> hold(lock_);
        return target_->pubsync();
    }

private:
    void endLine() {
        if (line_ != lastLine_) {
            target_->sputn(line_.data(), std::streamsize(line_.size()));
            target_->pubsync();
            lastLine_ = line_;
        }
        line_.clear();
    }

    std::streambuf* target_;
    std::mutex lock_;
    std::string line_;
    std::string lastLine_;
};

// The library's lines for Python's logging: complete lines wait here until
// the module hands them to the logger `tessel` (tessel.flush_library_lines,
// called every 50 ms by a thread of the module). The loop's threads write
// here too, so a lock guards the lines; it is held only to append or take
// them. At most MAX_QUEUED_LINES wait; older ones give way.
class LineQueueBuffer : public std::streambuf {
public:
    static constexpr size_t MAX_QUEUED_LINES = 10000;

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> taken(lines_.begin(), lines_.end());
        lines_.clear();
        return taken;
    }

protected:
    int overflow(int character) override {
        if (character == traits_type::eof()) return traits_type::not_eof(character);
        std::lock_guard<std::mutex> hold(lock_);
        append(char(character));
        return character;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::streamsize i = 0; i < count; ++i) append(text[i]);
        return count;
    }

private:
    void append(char character) {
        if (character != '\n') {
            partial_.push_back(character);
            return;
        }
        if (lines_.size() >= MAX_QUEUED_LINES) lines_.pop_front();
        lines_.push_back(std::move(partial_));
        partial_.clear();
    }

    std::mutex lock_;
    std::string partial_;
    std::deque<std::string> lines_;
};

// Never destroyed: std::cout may still write into it while the process ends.
LineQueueBuffer& libraryLineQueue() {
    static LineQueueBuffer* const queue = new LineQueueBuffer;
    return *queue;
}

std::streambuf* const originalCoutBuffer = std::cout.rdbuf();

// By default the library's lines go to the logger `tessel`. A tool whose
// standard output carries results sends them to standard error instead, a
// repeated line once; false gives them back to the logger.
void libraryOutputToStderr(bool enabled) {
    static RepeatCollapsingBuffer toStderr(std::cerr.rdbuf());
    std::cout.flush();
    std::cout.rdbuf(enabled ? static_cast<std::streambuf*>(&toStderr) : &libraryLineQueue());
}

// The library's own way: its lines on standard output.
void libraryOutputToStdout() {
    std::cout.flush();
    std::cout.rdbuf(originalCoutBuffer);
}

py::object driveReference(orv::Dx45& drive, const py::handle& owner) {
    return py::cast(&drive, py::return_value_policy::reference_internal, owner);
}

void bindEnums(py::module_& m) {
    py::enum_<orv::TesselBaudrate_E>(m, "TesselBaudrate_E", "CAN data rate; the value is the rate in Mbit/s.")
        .value("CAN_BAUD_1M", orv::CAN_BAUD_1M)
        .value("CAN_BAUD_2M", orv::CAN_BAUD_2M)
        .value("CAN_BAUD_5M", orv::CAN_BAUD_5M)
        .value("CAN_BAUD_8M", orv::CAN_BAUD_8M)
        .export_values();
    py::enum_<orv::Dx45Mode_E>(m, "Dx45Mode_E", "A drive's control mode.")
        .value("IDLE", orv::IDLE)
        .value("POSITION", orv::POSITION)
        .value("VELOCITY", orv::VELOCITY)
        .value("TORQUE", orv::TORQUE)
        .value("IMPEDANCE", orv::IMPEDANCE)
        .export_values();
    py::enum_<orv::TesselMode_E>(m, "TesselMode_E", "The adapter object's mode: configuration or update loop.")
        .value("CONFIG", orv::CONFIG)
        .value("UPDATE", orv::UPDATE)
        .export_values();
    m.attr("MAX_UPDATE_DRIVES") = orv::MAX_UPDATE_DRIVES;
}

// Reads of the drive's settings go through a copy, which the library takes
// under the drive's lock: safe while the update loop runs.
template <typename Value>
auto settingOf(Value (*read)(const orv::Dx45&)) {
    return [read](const orv::Dx45& drive) { return read(orv::Dx45(drive)); };
}

void bindDx45(py::module_& m) {
    using orv::Dx45;
    py::class_<Dx45>(m, "Dx45",
                     "One drive. From Tessel.getDx45FromList it is the drive the update loop serves; "
                     "its accessors are safe to call while the loop runs.")
        .def(py::init<uint16_t>(), py::arg("canId"))
        .def("__copy__", [](const Dx45& drive) { return Dx45(drive); })
        .def("getId", &Dx45::getId)
        .def("getPosition", &Dx45::getPosition)
        .def("getVelocity", &Dx45::getVelocity)
        .def("getTorque", &Dx45::getTorque)
        .def("getStatusWord", &Dx45::getStatusWord)
        .def("getControlMode", &Dx45::getControlMode)
        .def("getRecordsTaken", &Dx45::getRecordsTaken,
             "Response records this drive took since the update loop's last begin().")
        .def("getLastRecordNs", &Dx45::getLastRecordNs,
             "When the newest record was taken: CLOCK_MONOTONIC in nanoseconds, 0 before the first.")
        .def_property_readonly("recordsTaken", &Dx45::getRecordsTaken)
        .def_property_readonly(
            "lastRecordTime",
            [](const Dx45& drive) -> std::optional<double> {
                const int64_t ns = drive.getLastRecordNs();
                if (ns == 0) return std::nullopt;
                return double(ns) / 1e9;
            },
            "When the newest record was taken, on the clock of time.monotonic(); None before the first.")
        .def("setPositionTarget", &Dx45::setPositionTarget, py::arg("target"))
        .def("setVelocityTarget", &Dx45::setVelocityTarget, py::arg("target"))
        .def("setTorqueTarget", &Dx45::setTorqueTarget, py::arg("target"))
        .def("setTargets", &Dx45::setTargets, py::arg("positionTarget"), py::arg("velocityTarget"),
             py::arg("torqueTarget"))
        .def("setPositionControllerParams", &Dx45::setPositionControllerParams, py::arg("p1"), py::arg("p2"),
             py::arg("p3"), py::arg("p4"))
        .def("setVelocityControllerParams", &Dx45::setVelocityControllerParams, py::arg("p1"), py::arg("p2"),
             py::arg("p3"), py::arg("p4"))
        .def("setImpedanceControllerParams", &Dx45::setImpedanceControllerParams, py::arg("p1"), py::arg("p2"))
        .def("setMaxTorque", &Dx45::setMaxTorque, py::arg("maxTorque"))
        .def("setMaxVelocity", &Dx45::setMaxVelocity, py::arg("maxVelocity"))
        .def_property_readonly("canId", &Dx45::getId)
        .def_property_readonly("positionTarget", settingOf<float>([](const Dx45& d) { return d.positionTarget; }))
        .def_property_readonly("velocityTarget", settingOf<float>([](const Dx45& d) { return d.velocityTarget; }))
        .def_property_readonly("torqueTarget", settingOf<float>([](const Dx45& d) { return d.torqueTarget; }))
        .def_property_readonly("maxTorque", settingOf<float>([](const Dx45& d) { return d.maxTorque; }))
        .def_property_readonly("maxVelocity", settingOf<float>([](const Dx45& d) { return d.maxVelocity; }))
        .def_property_readonly("positionControllerParams", settingOf<std::vector<float>>([](const Dx45& d) {
                                   return std::vector<float>(d.positionControllerParams,
                                                             d.positionControllerParams + 4);
                               }))
        .def_property_readonly("velocityControllerParams", settingOf<std::vector<float>>([](const Dx45& d) {
                                   return std::vector<float>(d.velocityControllerParams,
                                                             d.velocityControllerParams + 4);
                               }))
        .def_property_readonly("impedanceControllerParams", settingOf<std::vector<float>>([](const Dx45& d) {
                                   return std::vector<float>(d.impedanceControllerParams,
                                                             d.impedanceControllerParams + 2);
                               }))
        .def("__repr__", [](const Dx45& drive) {
            const Dx45 snapshot(drive);
            return "<tessel.Dx45 id=" + std::to_string(snapshot.canId) +
                   " mode=" + std::to_string(int(snapshot.controlMode)) +
                   " position=" + std::to_string(snapshot.position) + ">";
        });
}

// Drive commands that take a drive id or a drive, as the C++ overloads do.
template <typename... Extra>
void bindDriveOverloads(py::class_<TesselHandle>& cls, const char* name, bool (orv::Tessel::*byId)(uint16_t, Extra...),
                        bool (orv::Tessel::*byDrive)(orv::Dx45&, Extra...), const std::vector<py::arg>& extraNames) {
    const auto release = py::call_guard<py::gil_scoped_release>();
    if constexpr (sizeof...(Extra) == 0) {
        cls.def(
            name, [byId](TesselHandle& h, uint16_t id) { return (h.get().*byId)(id); }, py::arg("driveId"), release);
        cls.def(
            name, [byDrive](TesselHandle& h, orv::Dx45& d) { return (h.get().*byDrive)(d); }, py::arg("drive"),
            release);
    } else {
        cls.def(
            name, [byId](TesselHandle& h, uint16_t id, Extra... extra) { return (h.get().*byId)(id, extra...); },
            py::arg("driveId"), extraNames.at(0), release);
        cls.def(
            name, [byDrive](TesselHandle& h, orv::Dx45& d, Extra... extra) { return (h.get().*byDrive)(d, extra...); },
            py::arg("drive"), extraNames.at(0), release);
    }
}

void bindTessel(py::module_& m) {
    const auto release = py::call_guard<py::gil_scoped_release>();
    py::class_<TesselHandle> cls(m, "Tessel",
                                 "The host's handle on one Tessel adapter. A context manager: leaving the "
                                 "with-block ends the update mode and closes the adapter.");
    cls.def(py::init([](const py::object& baudrate, bool printVerbose, const std::optional<std::string>& device,
                        const std::string& dev, const std::string& sys) {
                DiscoveryRoots roots;
                roots.dev = dev;
                roots.sys = sys;
                return std::make_unique<TesselHandle>(toBaudrate(baudrate), printVerbose, roots, device.value_or(""));
            }),
            py::arg("baudrate"), py::arg("printVerbose"), py::kw_only(), py::arg("device") = py::none(),
            py::arg("dev") = "/dev", py::arg("sys") = "/sys",
            "Opens the adapter, locks it for this object's life, resets it and sets the CAN data rate. "
            "device: the adapter's node (/dev/ttyACM<n> or a link to it, such as /dev/serial/by-id/...); "
            "default: TESSEL_DEVICE, or the first adapter found. Raises tessel.AdapterNotFound when there is "
            "none or the named node is not an adapter's, tessel.AdapterBusy when another program holds it, and "
            "RuntimeError while another Tessel is open in this process (dev and sys move discovery elsewhere, "
            "for tests).");
    cls.def("close", &TesselHandle::close, release, "Ends the update mode and closes the adapter.");
    cls.def_property_readonly("closed", &TesselHandle::closed);
    cls.def_property_readonly(
        "answeredAtStart", [](TesselHandle& h) { return h.get().answeredAtStart(); },
        "True when the adapter answered the reset and data-rate requests of construction.");
    cls.def("__enter__", [](py::object self) { return self; });
    cls.def(
        "__exit__", [](TesselHandle& h, const py::args&) { h.close(); }, release);

    cls.def(
        "reset", [](TesselHandle& h) { return h.get().reset(); }, release);
    cls.def(
        "configTesselBaudrate",
        [](TesselHandle& h, const py::object& rate) {
            const orv::TesselBaudrate_E baudrate = toBaudrate(rate);
            orv::Tessel& tessel = h.get();
            py::gil_scoped_release unlocked;
            return tessel.configTesselBaudrate(baudrate);
        },
        py::arg("baudrate"));
    cls.def("getVersion", [](TesselHandle& h) { return h.get().getVersion(); });
    cls.def(
        "adapterUnavailable", [](TesselHandle& h) { return h.get().adapterUnavailable(); },
        "True once a write to the adapter has failed: it is gone.");
    cls.def(
        "setVebose", [](TesselHandle& h, bool verbose) { h.get().setVebose(verbose); }, py::arg("printVerbose"));

    cls.def(
        "ping", [](TesselHandle& h) { return h.get().ping(); }, release, "Ids of the drives that answer a bus scan.");
    cls.def(
        "scanBus",
        [](TesselHandle& h) -> std::optional<std::vector<uint16_t>> {
            orv::Tessel& tessel = h.get();
            std::vector<uint16_t> heard;
            bool answered = false;
            {
                py::gil_scoped_release unlocked;
                answered = tessel.scanBus(heard);
            }
            if (!answered) return std::nullopt;
            return heard;
        },
        "Every id a bus scan heard, ids above 2047 (garbled answers) included; None when the "
        "adapter gave no scan reply.");
    cls.def("addDx45", &TesselHandle::addDx45, py::arg("driveId"), release);
    cls.def(
        "getDx45FromList", [](TesselHandle& h, uint16_t driveId) -> orv::Dx45& { return findDrive(h.get(), driveId); },
        py::arg("driveId"), py::return_value_policy::reference_internal,
        "The registered drive itself (not a copy); raises ValueError when the id is not registered.");
    cls.def_property_readonly("dx45s", [](const py::object& self) {
        py::list drives;
        for (orv::Dx45& drive : self.cast<TesselHandle&>().get().dx45s) drives.append(driveReference(drive, self));
        return drives;
    });

    cls.def("sengGenericFDCanFrame", &passThrough, py::arg("driveId"), py::arg("payload"), py::arg("timeoutMs"),
            "Sends up to 64 payload bytes to a drive; the drive's answer as bytes, or None on failure.");

    cls.def(
        "configDx45Blink", [](TesselHandle& h, uint16_t id) { return h.get().configDx45Blink(id); }, py::arg("driveId"),
        release);
    bindDriveOverloads<bool>(cls, "controlDx45Enable", &orv::Tessel::controlDx45Enable, &orv::Tessel::controlDx45Enable,
                             {py::arg("enable")});
    bindDriveOverloads<orv::Dx45Mode_E>(cls, "controlDx45Mode", &orv::Tessel::controlDx45Mode,
                                        &orv::Tessel::controlDx45Mode, {py::arg("newMode")});
    bindDriveOverloads<>(cls, "controlDx45SetEncoderZero", &orv::Tessel::controlDx45SetEncoderZero,
                         &orv::Tessel::controlDx45SetEncoderZero, {});
    cls.def(
        "configDx45SetCurrentLimit",
        [](TesselHandle& h, uint16_t id, float limit) { return h.get().configDx45SetCurrentLimit(id, limit); },
        py::arg("driveId"), py::arg("currentLimit"), release);
    cls.def(
        "configDx45Can",
        [](TesselHandle& h, uint16_t id, uint16_t newId, const py::object& rate, unsigned int watchdog) {
            const orv::TesselBaudrate_E newBaudrate = toBaudrate(rate);
            orv::Tessel& tessel = h.get();
            py::gil_scoped_release unlocked;
            return tessel.configDx45Can(id, newId, newBaudrate, watchdog);
        },
        py::arg("driveId"), py::arg("newId"), py::arg("newBaudrate"), py::arg("canWatchdog"));
    cls.def(
        "configDx45Save", [](TesselHandle& h, uint16_t id) { return h.get().configDx45Save(id); }, py::arg("driveId"),
        release);
    cls.def(
        "setupDx45Diagnostic", [](TesselHandle& h, uint16_t id) { return h.get().setupDx45Diagnostic(id); },
        py::arg("driveId"), release);
    cls.def("diagnosticText", &diagnosticText, py::arg("driveId"),
            "setupDx45Diagnostic, returning the drive's text (None when no reply came).");
    cls.def(
        "setupDx45Calibration", [](TesselHandle& h, uint16_t id) { return h.get().setupDx45Calibration(id); },
        py::arg("driveId"), release);

    cls.def(
        "begin", [](TesselHandle& h) { return h.get().begin(); }, release);
    cls.def(
        "end", [](TesselHandle& h) { return h.get().end(); }, release);
    cls.def("inUpdateMode", [](TesselHandle& h) { return h.get().inUpdateMode(); });
    cls.def(
        "adapterUnavailable", [](TesselHandle& h) { return h.get().adapterUnavailable(); },
        "True when the latest write to the adapter failed: it was unplugged.");
    cls.def("inConfigMode", [](TesselHandle& h) { return h.get().inConfigMode(); });
    cls.def_property_readonly("version", [](TesselHandle& h) { return h.get().version; });
    cls.def_property_readonly("devicePath", [](TesselHandle& h) { return h.get().usb->devicePath; });
    cls.def_property_readonly("msgsSent", [](TesselHandle& h) { return int(h.get().msgsSent); });
    cls.def_property_readonly("msgsReceived", [](TesselHandle& h) { return int(h.get().msgsReceived); });
    cls.def(
        "loopFigures", [](TesselHandle& h) { return h.get().loopFigures(); },
        "The update loop's own figures since the last begin(); safe while the loop runs.");
}

void bindLoopFigures(py::module_& m) {
    using orv::UpdateLoopFigures;
    py::class_<UpdateLoopFigures>(m, "UpdateLoopFigures", "The update loop's own figures since the last begin().")
        .def_readonly("framesWritten", &UpdateLoopFigures::framesWritten)
        .def_readonly("failedWrites", &UpdateLoopFigures::failedWrites)
        .def_readonly("repliesRead", &UpdateLoopFigures::repliesRead)
        .def_readonly("shortReplies", &UpdateLoopFigures::shortReplies)
        .def_readonly("otherKindReplies", &UpdateLoopFigures::otherKindReplies)
        .def_readonly("realignedCycles", &UpdateLoopFigures::realignedCycles)
        .def("__repr__", [](const UpdateLoopFigures& f) {
            return "<tessel.UpdateLoopFigures framesWritten=" + std::to_string(f.framesWritten) +
                   " failedWrites=" + std::to_string(f.failedWrites) + " repliesRead=" + std::to_string(f.repliesRead) +
                   " shortReplies=" + std::to_string(f.shortReplies) +
                   " otherKindReplies=" + std::to_string(f.otherKindReplies) +
                   " realignedCycles=" + std::to_string(f.realignedCycles) + ">";
        });
}

void bindRecorder(py::module_& m) {
    py::class_<UpdateReplyRecorder>(m, "UpdateReplyRecorder",
                                    "Takes one reading of every registered drive that took a new record, per "
                                    "update reply the loop hands out; rows are (seconds, driveId, position, "
                                    "velocity, torque, statusWord, positionTarget, velocityTarget, torqueTarget), "
                                    "seconds since start() when the record was read.")
        .def(py::init<TesselHandle&>(), py::arg("tessel"), py::keep_alive<1, 2>())
        .def("start", &UpdateReplyRecorder::start)
        .def("stop", &UpdateReplyRecorder::stop, py::call_guard<py::gil_scoped_release>())
        .def("take",
             [](UpdateReplyRecorder& recorder) {
                 py::list rows;
                 for (const ReplyRow& row : recorder.take())
                     rows.append(py::make_tuple(row.seconds, row.driveId, row.position, row.velocity, row.torque,
                                                row.statusWord, row.positionTarget, row.velocityTarget,
                                                row.torqueTarget));
                 return rows;
             })
        .def_property_readonly("replies", &UpdateReplyRecorder::replies)
        .def_property_readonly("missed", &UpdateReplyRecorder::missed)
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

orv::FirmwareImage readImage(const std::string& path, bool force) {
    orv::FirmwareImage image;
    std::string error;
    bool read;
    {
        py::gil_scoped_release unlocked;
        read = orv::readFirmwareImage(path, force, image, error);
    }
    if (!read) throw ImageError(error);
    return image;
}

// The upload engine on a copy of the image, so that Python may drop or
// change its own object meanwhile; the Tessel is looked up at each perform,
// so a closed one raises instead of being used.
class UploaderHandle {
public:
    UploaderHandle(TesselHandle& tessel, std::vector<unsigned char> image)
        : tessel_(tessel), image_(std::move(image)), uploader_(&tessel.get(), image_.data(), image_.size()) {}

    bool perform(int driveId, bool fromBootloader) {
        uploader_.adapter = &tessel_.get();
        py::gil_scoped_release unlocked;
        return uploader_.perform(driveId, fromBootloader);
    }
    const orv::Uploader& engine() const { return uploader_; }

private:
    TesselHandle& tessel_;
    std::vector<unsigned char> image_;
    orv::Uploader uploader_;
};

std::vector<unsigned char> imageBytes(const py::object& image) {
    if (py::isinstance<orv::FirmwareImage>(image)) return image.cast<const orv::FirmwareImage&>().bytes;
    const std::string bytes = py::bytes(image);  // bytes, bytearray or memoryview
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

void bindUpload(py::module_& m) {
    py::register_exception<ImageError>(m, "ImageError", PyExc_ValueError);
    py::class_<orv::FirmwareImage>(m, "FirmwareImage",
                                   "An application image read from a file and checked, from its start address on.")
        .def_property_readonly("format", [](const orv::FirmwareImage& i) { return orv::imageFormatName(i.format); })
        .def_property_readonly("start_address", [](const orv::FirmwareImage& i) { return i.startAddress; })
        .def_property_readonly("data",
                               [](const orv::FirmwareImage& i) {
                                   return py::bytes(reinterpret_cast<const char*>(i.bytes.data()), i.bytes.size());
                               })
        .def_property_readonly("size", [](const orv::FirmwareImage& i) { return i.bytes.size(); })
        .def_property_readonly(
            "page_crcs", [](const orv::FirmwareImage& i) { return orv::pageCrcs(i.bytes.data(), i.bytes.size()); })
        .def_property_readonly("warning", [](const orv::FirmwareImage& i) { return i.warning; })
        .def("__repr__", [](const orv::FirmwareImage& i) {
            return std::string("<tessel.FirmwareImage ") + orv::imageFormatName(i.format) + ", " +
                   std::to_string(i.bytes.size()) + " bytes>";
        });
    m.attr("APPLICATION_START_ADDRESS") = orv::APPLICATION_START_ADDRESS;
    m.attr("MAX_IMAGE_SIZE") = orv::MAX_IMAGE_SIZE;
    m.def("read_image", &readImage, py::arg("path"), py::arg("force") = false,
          "Reads and checks a raw binary, Intel HEX or ELF file (told by its content). Raises tessel.ImageError "
          "(a ValueError) naming the file, the problem and where; force lets a vector table that is not an "
          "application's through, with image.warning set.");

    py::class_<UploaderHandle>(m, "Uploader",
                               "The upload engine: writes an image into one drive through its bootloader. Its "
                               "progress and messages go where the library's lines go.")
        .def(py::init([](TesselHandle& tessel, const py::object& image) {
                 return std::make_unique<UploaderHandle>(tessel, imageBytes(image));
             }),
             py::arg("tessel"), py::arg("image"), py::keep_alive<1, 2>(),
             "image: a tessel.FirmwareImage or the application's bytes.")
        .def("perform", &UploaderHandle::perform, py::arg("id"), py::arg("fromBootloader"),
             "Enters the bootloader (unless fromBootloader), uploads every page and boots the drive; True when "
             "every page was taken. Leaves the adapter at 1 Mbit/s. Runs without the interpreter lock.")
        .def_property_readonly("imageSize", [](const UploaderHandle& u) { return u.engine().imageSize; })
        .def_property_readonly("pageCount", [](const UploaderHandle& u) { return u.engine().pageCount; })
        .def_property_readonly("currentPage", [](const UploaderHandle& u) { return u.engine().currentPage; });
}

// tessel.adapters(): every adapter node, without opening any.
py::list adapterNodes(const std::string& dev, const std::string& sys) {
    DiscoveryRoots roots;
    roots.dev = dev;
    roots.sys = sys;
    py::list nodes;
    for (const AdapterNodeInfo& info : listAdapterNodes(roots)) {
        py::dict node;
        node["node"] = info.path;
        node["by_id"] = info.byIdLink.empty() ? py::object(py::none()) : py::object(py::str(info.byIdLink));
        node["serial"] = info.serial.empty() ? py::object(py::none()) : py::object(py::str(info.serial));
        node["in_use"] = info.holder.pid > 0;
        node["pid"] = info.holder.pid > 0 ? py::object(py::int_(info.holder.pid)) : py::object(py::none());
        node["command"] =
            info.holder.command.empty() ? py::object(py::none()) : py::object(py::str(info.holder.command));
        nodes.append(node);
    }
    return nodes;
}

void bindExceptions(py::module_& m) {
    static py::exception<AdapterNotFoundError> adapterNotFound(m, "AdapterNotFound", PyExc_OSError);
    // Kept for the module's whole life, like the class object pybind11 keeps.
    static PyObject* const busyType =
        PyErr_NewExceptionWithDoc("tessel._tessel.AdapterBusy",
                                  "The adapter's node is held by another program (or another open in this one); "
                                  "node and pid (0 when unknown) say which and by whom.",
                                  adapterNotFound.ptr(), nullptr);
    m.add_object("AdapterBusy", py::handle(busyType));
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const AdapterBusyError& busy) {
            py::object raised = py::handle(busyType)(busy.what());
            raised.attr("errno") = busy.errorNumber;
            raised.attr("node") = busy.node;
            raised.attr("pid") = busy.pid;
            PyErr_SetObject(busyType, raised.ptr());
        } catch (const AdapterNotFoundError& error) {
            // One argument keeps str(error) the link's own words (an OSError
            // with strerror set would print that instead); errno is set.
            const auto type = py::reinterpret_borrow<py::object>(adapterNotFound);
            py::object raised = type(error.what());
            raised.attr("errno") = error.errorNumber;
            PyErr_SetObject(adapterNotFound.ptr(), raised.ptr());
        }
    });
}

}  // namespace

PYBIND11_MODULE(_tessel, m) {
    m.doc() = "Bindings of the Tessel library (adapter, drives, update loop), with the C++ names.";
    m.attr("__version__") = TESSEL_PROJECT_VERSION;
    bindExceptions(m);
    bindEnums(m);
    bindDx45(m);
    bindLoopFigures(m);
    bindTessel(m);
    bindRecorder(m);
    bindUpload(m);
    m.def("getTimestamp", &orv::getTimestamp, "Wall clock in whole milliseconds since the Unix epoch.");
    m.def("adapters", &adapterNodes, py::kw_only(), py::arg("dev") = "/dev", py::arg("sys") = "/sys",
          "Every adapter node (/dev/ttyACM<n> with the adapter's USB id), in the order of their numbers, without "
          "opening any: dicts with node, by_id, serial, in_use, pid and command (None where unknown).");
    m.def("library_output_to_stdout", &libraryOutputToStdout,
          "Puts the library's lines on standard output, as the C++ library writes them.");
    m.def(
        "_take_library_lines", []() { return libraryLineQueue().take(); },
        "The library's lines written since the last call (tessel.flush_library_lines logs them).");
    std::cout.rdbuf(&libraryLineQueue());
    m.def("library_output_to_stderr", &libraryOutputToStderr, py::arg("enabled") = true,
          "Sends the library's lines (written to std::cout) to standard error, or back to the logger `tessel`.");
}
