// The update loop's readings for Python: tessel.ReplyRow, one drive's reading
// from one update reply, and tessel.UpdateReplyRecorder, which takes them as
// the loop hands each reply out, on the loop's receiver thread. Nothing here
// runs a thread of its own, keeps a clock of its own (a row's time is the
// library's time of its reply), or touches Python on the loop's thread.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "monotonicClock.h"

namespace py = pybind11;

namespace tessel_python {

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
        if (!tessel.inUpdateMode()) throw py::value_error("the update loop is not running: call begin_update() first");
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

void TesselHandle::dispatchReply(const orv::Tessel& tessel, const orv::UpdateReplyEvent& reply) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    for (UpdateReplyRecorder* recorder : recorders_) recorder->replyHandedOut(tessel, reply);
}

void TesselHandle::attach(UpdateReplyRecorder* recorder) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    recorders_.push_back(recorder);
}

void TesselHandle::detach(UpdateReplyRecorder* recorder) {
    std::lock_guard<std::mutex> hold(recordersLock_);
    recorders_.erase(std::remove(recorders_.begin(), recorders_.end(), recorder), recorders_.end());
}

void TesselHandle::stopRecorders() {
    std::lock_guard<std::mutex> hold(recordersLock_);
    for (UpdateReplyRecorder* recorder : recorders_) recorder->stop();
}

namespace {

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

}  // namespace

void bindRecorder(py::module_& m) {
    bindReplyRow(m);
    py::class_<UpdateReplyRecorder>(m, "UpdateReplyRecorder", py::metaclass(mirroredMetaclass()),
                                    "Takes one reading of every registered drive that took a new record, per "
                                    "update reply the loop hands out, as a tessel.ReplyRow: time_s, drive_id, "
                                    "position, velocity, torque, status_word and the three targets, its time "
                                    "the receiver's clock of the reply, in seconds since start().")
        .def(py::init<TesselHandle&>(), py::arg("tessel"), py::keep_alive<1, 2>(),
             "UpdateReplyRecorder(tessel): a recorder of this adapter's update loop (of this module, no C++ "
             "counterpart); sends nothing.")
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
            "fresh_rows",
            [](UpdateReplyRecorder& recorder) {
                py::dict counts;
                for (const auto& [id, rows] : recorder.freshRows()) counts[py::int_(id)] = rows;
                return counts;
            },
            docOf("UpdateReplyRecorder", "fresh_rows"));
}

}  // namespace tessel_python
