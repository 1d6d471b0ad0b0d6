// tessel.UpdateGroup: orv::UpdateGroup for Python, the update loops of
// several Tessel objects (one adapter each) on one schedule.
//
// The group keeps the Tessel objects it was given alive (Python references)
// and checks that each is still open, and the same adapter it was given,
// before it starts: a Tessel closed meanwhile left the group's loop through
// its own end(), and starting the group again without it is refused. With
// `record`, the group's reply listener keeps a reading of every drive of
// every bus as each reply is handed out, on the buses' receiver threads and
// without the interpreter lock; take() hands them over.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bindings.h"
#include "monotonicClock.h"
#include "tessel/updateGroup.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

// For example, 50000000 ns gives 0.05 s.
double secondsOf(int64_t ns) { return double(ns) / 1e9; }

// An age in nanoseconds, -1 before the first: seconds, or None.
py::object ageSeconds(int64_t ns) { return ns < 0 ? py::none() : py::object(py::float_(secondsOf(ns))); }

// One reading of one drive of one bus, as the recorder's rows are, with the bus.
struct GroupRow {
    // The index in the group, which is also the position in GroupHandle's buses_.
    size_t bus;
    ReplyRow row;
};

// Two kinds of threads meet here. Python calls the public methods, while the buses' receiver
// threads enter through keepRows(). They share just rows_ and startNs_, both under rowsLock_, and
// the receiver threads need no interpreter lock to keep a row.
class GroupHandle {
public:
    GroupHandle(bool record) : record_(record) {
        // Set once, before a bus can be added, and capturing this, which is why the class cannot
        // be copied. It is installed without recording too; keepRows() then returns at once.
        group_.setReplyListener([this](const orv::GroupReply& reply) { keepRows(reply); });
    }
    // With the interpreter lock held (Python drops the object).
    ~GroupHandle() {
        // The group is ended here and not left to its own destructor: members go in reverse order,
        // so rows_ and rowsLock_, which the listener uses, would be destroyed before group_. The
        // interpreter lock is back when this body ends, as dropping the references in buses_
        // requires.
        const py::gil_scoped_release released;
        group_.end();
    }
    GroupHandle(const GroupHandle&) = delete;
    GroupHandle& operator=(const GroupHandle&) = delete;

    void add(py::object tessel) {
        // Fails with a cast error for an object that is no Tessel, before the group has changed.
        TesselHandle& handle = tessel.cast<TesselHandle&>();
        orv::Tessel& bus = handle.get();  // a closed Tessel is refused here
        // The group decides first, and the bus is listed just if it was taken. So an index in
        // buses_ stays the index the group uses in its health, faults and replies.
        require(group_.add(bus));
        buses_.push_back({std::move(tessel), &handle, &bus});
    }

    void begin() {
        // Released before the adapters are taken: waiting for one with the interpreter lock held
        // would block a Python thread that has the adapter and needs that lock to finish.
        const ReleasedCall released;
        // Each bus held (in one order, so that two groups never wait for each
        // other) while the group starts: none can close meanwhile.
        std::vector<const Bus*> order;
        for (const Bus& bus : buses_) order.push_back(&bus);
        // Sorted by address, not by the order given. If one group lists A then B and another B
        // then A, both take the same one first, and the later group waits there holding nothing
        // the other needs.
        std::sort(order.begin(), order.end(), [](const Bus* a, const Bus* b) { return a->handle < b->handle; });
        std::vector<std::unique_ptr<AdapterHold>> holds;
        for (const Bus* bus : order) {
            holds.push_back(std::make_unique<AdapterHold>(*bus->handle));
            // Compared with the pointer noted in add(), so a closed handle is refused, and so is
            // one that now holds another Tessel. The message takes the bus's index from its place
            // in buses_, since its place in the sorted order would name the wrong one. Holds
            // already taken are released as the exception leaves.
            if (holds.back()->tessel() != bus->tessel)
                require(orv::Result::failed(orv::Failure::BadArgument,
                                            "begin: bus %zu was closed after it was added to the group",
                                            size_t(bus - buses_.data())));
        }
        {
            // Done before the group starts, and both under one lock: the first reply must find the
            // new zero time and an empty list. Readings left from an earlier run count from
            // another start and are dropped.
            const std::lock_guard<std::mutex> hold(rowsLock_);
            rows_.clear();
            startNs_ = monotonic_clock::nowNs();
        }
        // Still under the holds, which end with this function. A failure is thrown as a C++
        // exception, and the interpreter lock is back before it reaches Python.
        require(group_.begin());
    }

    bool end() {
        // Other Python threads go on while the end frames are exchanged.
        const ReleasedCall released;
        return group_.end();
    }

    std::vector<GroupRow> take() {
        const std::lock_guard<std::mutex> hold(rowsLock_);
        std::vector<GroupRow> taken;
        // Swapping keeps the lock for a moment only, however many rows there are. Turning them
        // into Python objects happens in the caller, after the lock is gone, so the receiver
        // threads do not wait for Python.
        taken.swap(rows_);
        return taken;
    }

    orv::UpdateGroup& group() { return group_; }
    // A new list each time, so changing it does not change the group.
    py::list tessels() const {
        py::list list;
        for (const Bus& bus : buses_) list.append(bus.object);
        return list;
    }
    bool recording() const { return record_; }
    double staleAfterS() const { return staleAfterS_; }
    void setStaleAfterS(double seconds) {
        // Written as a negated comparison so that NaN is refused as well: each comparison with NaN
        // is false, and a plain seconds < 0.01 would let it through.
        if (!(seconds >= 0.01)) throw py::value_error("stale_after_s is at least one cycle, 0.01 s");
        staleAfterS_ = seconds;
        // The fraction of a nanosecond is cut off; 0.05 becomes 50000000 ns.
        group_.setStaleAfter(std::chrono::nanoseconds(int64_t(seconds * 1e9)));
    }

private:
    struct Bus {
        py::object object;  // keeps the Tessel alive while the group lives
        // Points into object, so it is valid as long as that reference is kept.
        TesselHandle* handle;
        orv::Tessel* tessel;  // the adapter it held when it was added
    };

    // On a bus's receiver thread, for each reply handed out.
    void keepRows(const orv::GroupReply& reply) {
        // record_ is fixed at construction, so the threads may read it without the lock.
        if (!record_) return;
        const std::lock_guard<std::mutex> hold(rowsLock_);
        if (reply.reply.receivedNs < startNs_) return;  // read before begin() took the time
        const double seconds = secondsOf(reply.reply.receivedNs - startNs_);
        // Bounded by both counts: the drives the reply covers and those in the Tessel's list.
        for (size_t i = 0; i < reply.reply.drives && i < reply.tessel.dx45s.size(); ++i) {
            // Bit i stands for the drive at place i of the list. With three drives and a mask of
            // 5, binary 101, places 0 and 2 get a row and place 1 is skipped, as its values would
            // be old ones under a new time.
            if ((reply.reply.drivesTaken & (uint32_t(1) << i)) == 0) continue;
            const orv::Dx45 snapshot(reply.tessel.dx45s[i]);  // one lock: the values belong together
            // Rows of different buses are mixed in the order their threads got the lock. They add
            // up until take() or the next begin().
            rows_.push_back(
                {reply.bus,
                 {seconds, snapshot.canId, snapshot.position, snapshot.velocity, snapshot.torque, snapshot.statusWord,
                  snapshot.positionTarget, snapshot.velocityTarget, snapshot.torqueTarget}});
        }
    }

    orv::UpdateGroup group_;
    // In the order of add(). begin() keeps pointers into it for the length of the call.
    std::vector<Bus> buses_;
    const bool record_;
    // Starts from the library's own default, so the property reads correctly before it has been
    // set.
    double staleAfterS_ = secondsOf(std::chrono::nanoseconds(orv::UpdateGroup::DEFAULT_STALE_AFTER).count());
    std::mutex rowsLock_;  // guards the two below; never held while Python runs
    std::vector<GroupRow> rows_;
    // On the monotonic clock, in nanoseconds; the rows' times are counted from it.
    int64_t startNs_ = 0;
};

py::tuple rowTuple(const GroupRow& kept) { return py::make_tuple(kept.bus, py::cast(kept.row)); }

py::object faultClass(orv::Failure failure) {
    // Gives the class itself and not an instance, so Python code compares it with 'is' or raises
    // it.
    return failure == orv::Failure::None ? py::none() : errorClassOf(failure);
}

}  // namespace

void bindUpdateGroup(py::module_& m) {
    py::class_<orv::DriveHealth>(m, "DriveHealth", "How fresh one drive's values are (UpdateGroup.health()).")
        .def_readonly("id", &orv::DriveHealth::id, "The drive's CAN id.")
        .def_readonly("records_taken", &orv::DriveHealth::recordsTaken, "Response records it took since begin().")
        .def_property_readonly(
            "record_age_s", [](const orv::DriveHealth& d) { return ageSeconds(d.recordAgeNs); },
            "Seconds since its newest record; None before its first.")
        .def_readonly("stale", &orv::DriveHealth::stale,
                      "No record yet, or its newest is older than the group's stale_after_s.");

    py::class_<orv::BusHealth>(m, "BusHealth", "How one bus of an UpdateGroup is doing (UpdateGroup.health()).")
        .def_readonly("bus", &orv::BusHealth::bus, "The bus's index in the group (the order the Tessels were given).")
        .def_property_readonly(
            "node", [](const orv::BusHealth& b) { return b.node; }, "Its adapter's node, /dev/ttyACM<n>.")
        .def_readonly("in_loop", &orv::BusHealth::inLoop,
                      "False once the bus left the loop (closed, or its own end_update()) or the loop does not run.")
        .def_property_readonly(
            "fault", [](const orv::BusHealth& b) { return faultClass(b.fault); },
            "None, or the kind of its fault: tessel.AdapterGone (its frame could not be written: unplugged) or "
            "tessel.NoReply (no update reply for longer than stale_after_s).")
        .def_readonly("figures", &orv::BusHealth::figures, "The bus's own loop figures (tessel.UpdateLoopFigures).")
        .def_property_readonly(
            "reply_age_s", [](const orv::BusHealth& b) { return ageSeconds(b.replyAgeNs); },
            "Seconds since its newest update reply; None before its first.")
        .def_readonly("drives", &orv::BusHealth::drives, "Each of its drives' DriveHealth, in its drive list's order.");

    py::class_<orv::BusFault>(m, "BusFault", "A bus of an UpdateGroup in a fault (UpdateGroup.faults()).")
        .def_readonly("bus", &orv::BusFault::bus, "The bus's index in the group.")
        .def_property_readonly(
            "node", [](const orv::BusFault& f) { return f.node; }, "Its adapter's node, /dev/ttyACM<n>.")
        .def_property_readonly(
            "kind", [](const orv::BusFault& f) { return faultClass(f.result.failure()); },
            "tessel.AdapterGone or tessel.NoReply.")
        .def_property_readonly(
            "message", [](const orv::BusFault& f) { return std::string(f.result.message()); },
            "What happened, naming the bus: \"bus 1 (/dev/ttyACM1): ...\".")
        .def("__repr__", [](const orv::BusFault& f) { return "<BusFault " + std::string(f.result.message()) + ">"; });

    py::class_<GroupHandle>(
        m, "UpdateGroup",
        "C++ orv::UpdateGroup: runs the update loops of several Tessel objects (one adapter, one bus each) on one "
        "10 ms schedule. begin() starts every bus's update mode and one transmitter that writes each bus's frame "
        "in every cycle, never a bus's two frames less than 5 ms apart; each bus keeps its receiver, drives, "
        "freshness figures and reply lag. A bus's fault (adapter gone, replies stopped) is named in faults() and "
        "health() while the others go on. end() ends the loop on every bus; disabling the drives stays the "
        "caller's job. A context manager: leaving the with-block calls end(). Register each bus's drives "
        "(add_drive) before begin(); while the group runs, each Tessel's drives are read and given targets as "
        "under its own loop, and its commands are refused as in update mode.")
        .def(py::init([](const std::vector<py::object>& tessels, bool record) {
                 // If one Tessel is refused, the exception destroys the half-built group, which
                 // lets go of the Tessels added before it.
                 auto group = std::make_unique<GroupHandle>(record);
                 for (const py::object& tessel : tessels) group->add(tessel);
                 return group;
             }),
             py::arg("tessels") = std::vector<py::object>(), py::kw_only(), py::arg("record") = false,
             "The buses, in order (their index in health() and faults()). record: keep a reading of every drive "
             "of every bus as each reply is handed out, for take().")
        .def("add", &GroupHandle::add, py::arg("tessel"),
             "Adds a bus after the others. Raises tessel.InUpdateMode while the group runs, tessel.BadArgument "
             "for a Tessel in the group already, ValueError for a closed one.")
        .def("begin", &GroupHandle::begin,
             "Starts the update mode of every bus in order (each one's begin frame 06 00), then the group's "
             "transmitter. Raises tessel.InUpdateMode when the group or a bus runs already, tessel.BadArgument "
             "with no bus or a bus closed since it was added, and, when a bus's begin frame goes unanswered, "
             "tessel.NoReply naming it (\"bus 2 (/dev/ttyACM2): begin: ...\") after ending the buses begun.")
        .def("end", &GroupHandle::end,
             "Stops the group's transmitter, then ends every bus still in the loop (its end frame 07 00). False, "
             "doing nothing, when the group does not run.")
        .def_property_readonly(
            "running", [](GroupHandle& g) { return g.group().running(); }, "True from a successful begin() to end().")
        .def_property_readonly("tessels", &GroupHandle::tessels, "The buses' Tessel objects, in the group's order.")
        .def("__len__", [](GroupHandle& g) { return g.group().size(); })
        .def_property("stale_after_s", &GroupHandle::staleAfterS, &GroupHandle::setStaleAfterS,
                      "How old a bus's newest reply (and a drive's newest record) may be before the bus has stopped "
                      "answering (and the drive is stale); default 0.05 s, at least 0.01.")
        .def(
            "health",
            [](GroupHandle& g) {
                // The answer is gathered without the interpreter lock and turned into Python
                // objects after the lambda has returned, when the lock is held again.
                const ReleasedCall released;
                return g.group().health();
            },
            "Every bus's BusHealth, in the group's order; safe while the loop runs. Empty before the first "
            "begin().")
        .def(
            "faults",
            [](GroupHandle& g) {
                // Released for the same reason as in health(): the loop's threads may be busy with
                // what is read here.
                const ReleasedCall released;
                return g.group().faults();
            },
            "The buses in a fault now, each a BusFault naming it.")
        .def(
            "take",
            [](GroupHandle& g) {
                // An empty list would look like a run without replies, so a group that was not
                // asked to record says so.
                if (!g.recording())
                    throw py::value_error("take(): the group keeps no rows (UpdateGroup(..., record=True))");
                py::list rows;
                for (const GroupRow& kept : g.take()) rows.append(rowTuple(kept));
                return rows;
            },
            "With record=True: the readings kept since begin() or the last take(), as (bus, row) pairs, the row "
            "a tessel.ReplyRow as UpdateReplyRecorder.take() gives it, its time_s counted from begin(). A drive "
            "whose record a reply did not carry gets no row.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](GroupHandle& g, const py::args&) { g.end(); }, "end(), whatever ended the block.");
}

}  // namespace tessel_python
