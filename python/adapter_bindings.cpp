// tessel.Tessel, the adapter for Python, under its public (PEP 8) names: the
// handle that owns the library's orv::Tessel and closes it, and the
// operations on the adapter, each the library's try* form under an
// AdapterCall, raising the tessel.errors class of its failure with the
// library's message. The library must never end the interpreter: opening
// refuses with an exception where the library would end the process.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

// The serial link's own words when discovery finds nothing it can open.
const char* const DEVICE_NOT_FOUND = "[USB] Device not found! Try re-plugging the device!";
constexpr int MAX_PASS_THROUGH_PAYLOAD = int(orv::wire::MAX_CAN_PAYLOAD);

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

py::object driveReference(orv::Dx45& drive, const py::handle& owner) {
    return py::cast(&drive, py::return_value_policy::reference_internal, owner);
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
                      const std::vector<py::arg>& extraNames) {
    auto byId = [command](TesselHandle& h, uint16_t id, Extra... extra) {
        AdapterCall call(h);
        require(command(call.tessel(), id, extra...));
    };
    auto byDrive = [command](TesselHandle& h, orv::Dx45& drive, Extra... extra) {
        AdapterCall call(h);
        require(command(call.tessel(), drive, extra...));
    };
    const char* doc = docOf("Tessel", name);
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

// The library counts any reply to the diagnostic, whatever its status. But
// the adapter answers in the drive's place when the drive said nothing:
// status 0 and no text. That is no answer, and raises so; a drive that
// refused and still said its text gives the text.
py::str diagnosticTextRaising(TesselHandle& handle, uint16_t driveId) {
    char text[orv::wire::REPLY_BUFFER_SIZE] = {};
    {
        AdapterCall call(handle);
        orv::Tessel& tessel = call.tessel();
        require(tessel.trySetupDx45Diagnostic(driveId, text, sizeof text));
        if (text[0] == '\0' && tessel.usb->replyByte(1) != 1)
            throw LibraryFailure(orv::Result::failed(
                orv::Failure::NoReply, "setupDx45Diagnostic: drive %u did not answer", unsigned(driveId)));
    }
    return textOf(text);
}

// begin and end say only yes or no, and their contract names each no: begin
// refuses in update mode and fails when the adapter does not answer the
// begin frame; end stops the loop's threads in any case and leaves the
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

// tessel.adapters(): every adapter node, without opening any.
py::list adapterNodes(const std::string& dev, const std::string& sys) {
    DiscoveryRoots roots;
    roots.dev = dev;
    roots.sys = sys;
    const auto orNone = [](const std::string& text) {
        return text.empty() ? py::object(py::none()) : py::object(py::str(text));
    };
    py::list nodes;
    for (const AdapterNodeInfo& info : listAdapterNodes(roots)) {
        py::dict node;
        node["node"] = info.path;
        node["by_id"] = orNone(info.byIdLink);
        node["serial"] = orNone(info.serial);
        node["in_use"] = info.holder.pid > 0;
        node["pid"] = info.holder.pid > 0 ? py::object(py::int_(info.holder.pid)) : py::object(py::none());
        node["command"] = orNone(info.holder.command);
        nodes.append(node);
    }
    return nodes;
}

void bindLifetime(py::class_<TesselHandle>& cls) {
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
            "Tessel(baudrate, printVerbose): opens the adapter, locks it for this object's life, runs setserial on "
            "it, sends the reset frame (09 00), waits 100 ms and sends the data-rate frame (02 rate); blocks about "
            "150 ms. baudrate: a DataRate or '1M', '2M', '5M', '8M'; printVerbose: the library's \"[TESSEL] \" "
            "lines. device: the adapter's node (/dev/ttyACM<n> or a link to it, such as /dev/serial/by-id/...; "
            "str, bytes or os.PathLike); default: TESSEL_DEVICE, or the first adapter found. Raises "
            "tessel.AdapterNotFound when there is none or the named node is not an adapter's, and tessel.AdapterBusy "
            "when another program, or another Tessel of this process, holds it. Any number of Tessel objects may "
            "be open at once, one per adapter (dev and sys move discovery elsewhere, for tests).");
    cls.def("close", &TesselHandle::close,
            "Ends the update mode when it runs (stops the loop's threads, sends the end frame 07 00), restores the "
            "line settings and closes the adapter; blocks up to about 220 ms. Drives taken from it stay readable. "
            "Later calls do nothing. Safe from any thread: a call on the adapter in progress on another thread (an "
            "upload, a scan, a command) is let finish first, and calls made afterwards raise ValueError.");
    cls.def_property_readonly("closed", &TesselHandle::closed,
                              "True once close() ran (or the with-block ended); operations then raise ValueError.");
    cls.def(
        "__enter__", [](py::object self) { return self; }, "Returns the adapter itself; sends nothing.");
    cls.def(
        "__exit__", [](TesselHandle& h, const py::args&) { h.close(); }, "close(), whatever ended the block.");
}

void bindState(py::class_<TesselHandle>& cls) {
    cls.def_property_readonly(
        "version", [](TesselHandle& h) { return h.get().version; }, docOf("Tessel", "version"));
    cls.def_property_readonly(
        "answered_at_start", [](TesselHandle& h) { return h.get().answeredAtStart(); },
        docOf("Tessel", "answered_at_start"));
    cls.def_property_readonly(
        "in_update_mode", [](TesselHandle& h) { return h.get().inUpdateMode(); }, docOf("Tessel", "in_update_mode"));
    cls.def_property_readonly(
        "in_config_mode", [](TesselHandle& h) { return h.get().inConfigMode(); }, docOf("Tessel", "in_config_mode"));
    cls.def_property_readonly(
        "adapter_unavailable", [](TesselHandle& h) { return h.get().adapterUnavailable(); },
        docOf("Tessel", "adapter_unavailable"));
    cls.def_property_readonly(
        "device_path", [](TesselHandle& h) { return h.get().usb->devicePath; }, docOf("Tessel", "device_path"));
    cls.def_property_readonly(
        "frames_sent", [](TesselHandle& h) { return int(h.get().msgsSent); }, docOf("Tessel", "frames_sent"));
    cls.def_property_readonly(
        "replies_received", [](TesselHandle& h) { return int(h.get().msgsReceived); },
        docOf("Tessel", "replies_received"));
    cls.def(
        "loop_figures", [](TesselHandle& h) { return h.get().loopFigures(); }, docOf("Tessel", "loop_figures"));
    cls.def("set_verbose", onAdapter(&orv::Tessel::setVebose), py::arg("verbose"), docOf("Tessel", "set_verbose"));
    cls.def_property_readonly("drives", &registeredDrives, docOf("Tessel", "drives"));
    cls.def(
        "drive", [](TesselHandle& h, uint16_t driveId) -> orv::Dx45& { return findDrive(h, driveId); },
        py::arg("drive_id"), py::return_value_policy::reference_internal, docOf("Tessel", "drive"));
}

void bindAdapterRequests(py::class_<TesselHandle>& cls) {
    cls.def("begin_update", &beginUpdate, docOf("Tessel", "begin_update"));
    cls.def("end_update", &endUpdate, docOf("Tessel", "end_update"));
    cls.def("reset_adapter", raisingOnAdapter(&orv::Tessel::tryReset), docOf("Tessel", "reset_adapter"));
    cls.def(
        "set_bus_rate",
        [](TesselHandle& h, DataRate rate) {
            AdapterCall call(h);
            require(call.tessel().tryConfigTesselBaudrate(rate.value));
        },
        py::arg("rate"), docOf("Tessel", "set_bus_rate"));
    cls.def("scan", &scanIds, docOf("Tessel", "scan"));
    cls.def("add_drive", raisingOnAdapter(&orv::Tessel::tryAddDx45), py::arg("drive_id"), docOf("Tessel", "add_drive"));
    cls.def("pass_through", &passThroughRaising, py::arg("drive_id"), py::arg("payload"), py::arg("timeout_ms"),
            docOf("Tessel", "pass_through"));
}

void bindDriveCommands(py::class_<TesselHandle>& cls) {
    cls.def("blink_drive", raisingOnAdapter(&orv::Tessel::tryConfigDx45Blink), py::arg("drive_id"),
            docOf("Tessel", "blink_drive"));
    bindDriveCommand(cls, "enable_drive",
                     [](orv::Tessel& t, auto&& drive) { return t.tryControlDx45Enable(drive, true); }, {});
    bindDriveCommand(cls, "disable_drive",
                     [](orv::Tessel& t, auto&& drive) { return t.tryControlDx45Enable(drive, false); }, {});
    bindDriveCommand<orv::Dx45Mode_E>(
        cls, "set_drive_mode",
        [](orv::Tessel& t, auto&& drive, orv::Dx45Mode_E mode) { return t.tryControlDx45Mode(drive, mode); },
        {py::arg("mode")});
    bindDriveCommand(cls, "zero_drive_encoder",
                     [](orv::Tessel& t, auto&& drive) { return t.tryControlDx45SetEncoderZero(drive); }, {});
    cls.def("set_current_limit", raisingOnAdapter(&orv::Tessel::tryConfigDx45SetCurrentLimit), py::arg("drive_id"),
            py::arg("amps"), docOf("Tessel", "set_current_limit"));
    cls.def(
        "set_drive_can",
        [](TesselHandle& h, uint16_t id, uint16_t newId, DataRate rate, unsigned int watchdogMs) {
            AdapterCall call(h);
            require(call.tessel().tryConfigDx45Can(id, newId, rate.value, watchdogMs));
        },
        py::arg("drive_id"), py::arg("new_id"), py::arg("new_rate"), py::arg("watchdog_ms"),
        docOf("Tessel", "set_drive_can"));
    cls.def("save_drive_configuration", raisingOnAdapter(&orv::Tessel::tryConfigDx45Save), py::arg("drive_id"),
            docOf("Tessel", "save_drive_configuration"));
    cls.def("diagnostic_text", &diagnosticTextRaising, py::arg("drive_id"), docOf("Tessel", "diagnostic_text"));
    cls.def("start_calibration", raisingOnAdapter(&orv::Tessel::trySetupDx45Calibration), py::arg("drive_id"),
            docOf("Tessel", "start_calibration"));
}

}  // namespace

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
        stopRecorders();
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

AdapterCall::AdapterCall(TesselHandle& handle) : held_(handle.callLock_), tessel_(handle.tessel_.get()) {
    if (tessel_ == nullptr) throw py::value_error("operation on a closed Tessel");
}

// The list is read under an AdapterCall, since add_drive on another thread
// may be growing it; the error is raised once the interpreter lock is held again.
orv::Dx45& findDrive(TesselHandle& handle, uint16_t driveId) {
    orv::Dx45* drive = nullptr;
    {
        AdapterCall call(handle);
        drive = call.tessel().findDx45(driveId);
    }
    if (drive == nullptr) raiseError("DriveNotRegistered", orv::Tessel::ID_NOT_FOUND_TEXT);
    return *drive;
}

py::list registeredDrives(const py::object& self) {
    std::vector<orv::Dx45*> registered;
    {
        AdapterCall call(self.cast<TesselHandle&>());  // add_drive on another thread may be growing the list
        for (orv::Dx45& drive : call.tessel().dx45s) registered.push_back(&drive);
    }
    py::list drives;
    for (orv::Dx45* drive : registered) drives.append(driveReference(*drive, self));
    return drives;
}

void bindTessel(py::module_& m) {
    py::class_<TesselHandle> cls(m, "Tessel", py::metaclass(mirroredMetaclass()),
                                 "The host's handle on one Tessel adapter. A context manager: leaving the with-block "
                                 "ends the update mode and closes the adapter. Every method that waits for the "
                                 "adapter runs without the interpreter lock and blocks at most for its time-out "
                                 "(given with each), and raises the tessel.TesselError of its failure.");
    bindLifetime(cls);
    bindState(cls);
    bindAdapterRequests(cls);
    bindDriveCommands(cls);
    m.def("adapters", &adapterNodes, py::kw_only(), py::arg("dev") = "/dev", py::arg("sys") = "/sys",
          "Every adapter node (/dev/ttyACM<n> with the adapter's USB id), in the order of their numbers, without "
          "opening any: dicts with node, by_id, serial, in_use, pid and command (None where unknown).");
}

}  // namespace tessel_python
