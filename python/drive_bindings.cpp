// The drive model for Python: the enumerations, tessel.Dx45 and the update
// loop's figures, under their public (PEP 8) names. A drive's methods send
// nothing and never block on the adapter: the update loop carries what they
// set, and reads go through the drive's own short lock.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

// Matches the text exactly, case included: "5M" gives CAN_BAUD_5M, while "5m" or "5M " runs
// through the whole table and ends in the ValueError below. toBaudrate calls this once it knows it
// holds a str.
orv::TesselBaudrate_E baudrateFromText(const std::string& text) {
    static const std::pair<const char*, orv::TesselBaudrate_E> rates[] = {
        {"1M", orv::CAN_BAUD_1M}, {"2M", orv::CAN_BAUD_2M}, {"5M", orv::CAN_BAUD_5M}, {"8M", orv::CAN_BAUD_8M}};
    // Linear search over four rows. A rate added to the table also has to be added to the error
    // text, to the enumeration in bindEnums and to the texts named in the DataRate caster's
    // signature.
    for (const auto& rate : rates)
        if (text == rate.first) return rate.second;
    throw py::value_error("CAN data rate '" + text + "' is not one of 1M, 2M, 5M, 8M");
}

// Each docOf call runs while the module is being made, so a name without a docstring in the rename
// table stops the import with std::logic_error instead of leaving an undocumented name.
// export_values also puts each enumerator on the module itself, next to its enumeration, so
// enumerator names have to differ across all three enumerations and from the module's other names.
void bindEnums(py::module_& m) {
    py::enum_<orv::TesselBaudrate_E>(m, "DataRate", docOf("tessel", "DataRate"))
        .value("CAN_BAUD_1M", orv::CAN_BAUD_1M)
        .value("CAN_BAUD_2M", orv::CAN_BAUD_2M)
        .value("CAN_BAUD_5M", orv::CAN_BAUD_5M)
        .value("CAN_BAUD_8M", orv::CAN_BAUD_8M)
        .export_values();
    py::enum_<orv::Dx45Mode_E>(m, "DriveMode", docOf("tessel", "DriveMode"))
        .value("IDLE", orv::IDLE)
        .value("POSITION", orv::POSITION)
        .value("VELOCITY", orv::VELOCITY)
        .value("TORQUE", orv::TORQUE)
        .value("IMPEDANCE", orv::IMPEDANCE)
        .export_values();
    py::enum_<orv::TesselMode_E>(m, "AdapterMode", docOf("tessel", "AdapterMode"))
        .value("CONFIG", orv::CONFIG)
        .value("UPDATE", orv::UPDATE)
        .export_values();
    // Both limits become plain module attributes, set once here. Rebinding them from Python
    // changes nothing in the library.
    m.attr("MAX_UPDATE_DRIVES") = orv::MAX_UPDATE_DRIVES;
    m.attr("MAX_DRIVE_ID") = orv::wire::MAX_DRIVE_ID;
}

// Reads of the drive's settings go through a copy, which the library takes
// under the drive's lock: safe while the update loop runs.
template <typename Value>
auto settingOf(Value (*read)(const orv::Dx45&)) {
    // The copy is a temporary that dies when the call returns, so Value has to own its data: a
    // pointer or reference into the drive would dangle. Only the plain function pointer is
    // captured, which is why read has to be a lambda without captures and why callers spell out
    // Value, since it can't be deduced from a lambda.
    return [read](const orv::Dx45& drive) { return read(orv::Dx45(drive)); };
}

// Taking the array by reference keeps its length in the type, so Count follows the declaration of
// the drive's field and no length is repeated here.
template <size_t Count>
std::vector<float> paramsOf(const float (&params)[Count]) {
    // Copies the elements out, as the array belongs to the temporary drive made in settingOf.
    // Python receives the vector as a new list.
    return std::vector<float>(params, params + Count);
}

// Measured values are bound straight to the drive's getters, unlike the settings, which go through
// settingOf. All are read-only: assigning to one from Python raises AttributeError.
void bindDx45Readings(py::class_<orv::Dx45>& cls) {
    using orv::Dx45;
    cls.def_property_readonly("id", &Dx45::getId, docOf("Dx45", "id"));
    cls.def_property_readonly("position", &Dx45::getPosition, docOf("Dx45", "position"));
    cls.def_property_readonly("velocity", &Dx45::getVelocity, docOf("Dx45", "velocity"));
    cls.def_property_readonly("torque", &Dx45::getTorque, docOf("Dx45", "torque"));
    cls.def_property_readonly("status_word", &Dx45::getStatusWord, docOf("Dx45", "status_word"));
    cls.def_property_readonly("control_mode", &Dx45::getControlMode, docOf("Dx45", "control_mode"));
    cls.def_property_readonly("records_taken", &Dx45::getRecordsTaken, docOf("Dx45", "records_taken"));
    cls.def_property_readonly("last_record_ns", &Dx45::getLastRecordNs, docOf("Dx45", "last_record_ns"));
    cls.def_property_readonly(
        "last_record_time",
        [](const Dx45& drive) -> std::optional<double> {
            // Read once into a local, so that the test for zero and the conversion see the same
            // value even if the update loop takes a record in between.
            const int64_t ns = drive.getLastRecordNs();
            // Zero stands for no record yet and becomes None, so callers can't mistake it for a
            // time.
            if (ns == 0) return std::nullopt;
            // Nanoseconds to seconds: 1500000000 gives 1.5. A double holds whole nanoseconds
            // exactly only up to 2^53, about 104 days' worth, so last_record_ns is the one to use
            // for exact differences.
            return double(ns) / 1e9;
        },
        docOf("Dx45", "last_record_time"));
}

// Writes go through the setter methods, and the properties of the same settings are read-only. The
// py::arg names are part of the public interface, as callers may pass them by keyword. Each
// property read takes a copy of its own, so two reads in a row may show different moments; a
// single __copy__ gives values that belong together.
void bindDx45Settings(py::class_<orv::Dx45>& cls) {
    using orv::Dx45;
    cls.def("set_position_target", &Dx45::setPositionTarget, py::arg("target"), docOf("Dx45", "set_position_target"));
    cls.def("set_velocity_target", &Dx45::setVelocityTarget, py::arg("target"), docOf("Dx45", "set_velocity_target"));
    cls.def("set_torque_target", &Dx45::setTorqueTarget, py::arg("target"), docOf("Dx45", "set_torque_target"));
    cls.def("set_targets", &Dx45::setTargets, py::arg("position"), py::arg("velocity"), py::arg("torque"),
            docOf("Dx45", "set_targets"));
    cls.def("set_position_controller_params", &Dx45::setPositionControllerParams, py::arg("p1"), py::arg("p2"),
            py::arg("p3"), py::arg("p4"), docOf("Dx45", "set_position_controller_params"));
    cls.def("set_velocity_controller_params", &Dx45::setVelocityControllerParams, py::arg("p1"), py::arg("p2"),
            py::arg("p3"), py::arg("p4"), docOf("Dx45", "set_velocity_controller_params"));
    cls.def("set_impedance_controller_params", &Dx45::setImpedanceControllerParams, py::arg("p1"), py::arg("p2"),
            docOf("Dx45", "set_impedance_controller_params"));
    cls.def("set_max_torque", &Dx45::setMaxTorque, py::arg("limit"), docOf("Dx45", "set_max_torque"));
    cls.def("set_max_velocity", &Dx45::setMaxVelocity, py::arg("limit"), docOf("Dx45", "set_max_velocity"));
    cls.def_property_readonly("position_target", settingOf<float>([](const Dx45& d) { return d.positionTarget; }),
                              docOf("Dx45", "position_target"));
    cls.def_property_readonly("velocity_target", settingOf<float>([](const Dx45& d) { return d.velocityTarget; }),
                              docOf("Dx45", "velocity_target"));
    cls.def_property_readonly("torque_target", settingOf<float>([](const Dx45& d) { return d.torqueTarget; }),
                              docOf("Dx45", "torque_target"));
    cls.def_property_readonly("max_torque", settingOf<float>([](const Dx45& d) { return d.maxTorque; }),
                              docOf("Dx45", "max_torque"));
    cls.def_property_readonly("max_velocity", settingOf<float>([](const Dx45& d) { return d.maxVelocity; }),
                              docOf("Dx45", "max_velocity"));
    // The list is built anew on each read, so changing an element of it in Python leaves the drive
    // as it was; new parameters go in through set_position_controller_params. The same holds for
    // the two lists below.
    cls.def_property_readonly("position_controller_params", settingOf<std::vector<float>>([](const Dx45& d) {
                                  return paramsOf(d.positionControllerParams);
                              }),
                              docOf("Dx45", "position_controller_params"));
    cls.def_property_readonly("velocity_controller_params", settingOf<std::vector<float>>([](const Dx45& d) {
                                  return paramsOf(d.velocityControllerParams);
                              }),
                              docOf("Dx45", "velocity_controller_params"));
    cls.def_property_readonly("impedance_controller_params", settingOf<std::vector<float>>([](const Dx45& d) {
                                  return paramsOf(d.impedanceControllerParams);
                              }),
                              docOf("Dx45", "impedance_controller_params"));
}

void bindDx45(py::module_& m) {
    using orv::Dx45;
    // The metaclass is given as the type is created, so mirroredMetaclass() has to have a finished
    // type to return by this point.
    py::class_<Dx45> cls(m, "Dx45", py::metaclass(mirroredMetaclass()),
                         "The host's model of one drive. From Tessel.drive it is the drive the update loop "
                         "serves; its methods send nothing themselves (the loop sends targets and settings with "
                         "its next frame), never block on the adapter, and are safe to call while the loop runs "
                         "(each takes the drive's own short lock).");
    // The id is converted to uint16_t by pybind11, which refuses a negative number or one above
    // 65535 with a TypeError before the constructor runs.
    cls.def(py::init<uint16_t>(), py::arg("canId"),
            "Dx45(canId): a drive model on its own, not registered with any "
            "adapter.");
    // Serves Python's copy.copy(). The new object belongs to Python alone, so targets set on it
    // never reach the drive it was copied from.
    cls.def(
        "__copy__", [](const Dx45& drive) { return Dx45(drive); },
        "A snapshot taken under the drive's lock; not the drive the loop serves.");
    bindDx45Readings(cls);
    bindDx45Settings(cls);
    cls.def("__repr__", [](const Dx45& drive) {
        // One copy for all three fields, so the text shows a single moment and the fields aren't
        // read while the update loop writes them.
        const Dx45 snapshot(drive);
        // The mode is shown as its number, not its name, and std::to_string prints six decimals: a
        // drive with id 3 at position 1.5 reads id=3 and position=1.500000.
        return "<tessel.Dx45 id=" + std::to_string(snapshot.canId) +
               " mode=" + std::to_string(int(snapshot.controlMode)) + " position=" + std::to_string(snapshot.position) +
               ">";
    });
}

// No constructor is bound, so Python code can't make one of these itself; it only receives them
// from the library's side.
void bindLoopFigures(py::module_& m) {
    using orv::UpdateLoopFigures;
    py::class_<UpdateLoopFigures> cls(m, "UpdateLoopFigures", py::metaclass(mirroredMetaclass()),
                                      "The update loop's own figures since the last begin, as "
                                      "Tessel.loop_figures() read them.");
    // Uses one name for both the attribute and the docstring lookup, so the two can't drift apart.
    // The field is auto because the member pointers need not share one type. Capturing cls by
    // reference is fine as the lambda doesn't outlive this function.
    const auto figure = [&cls](const char* name, auto field) {
        cls.def_readonly(name, field, docOf("UpdateLoopFigures", name));
    };
    figure("frames_written", &UpdateLoopFigures::framesWritten);
    figure("failed_writes", &UpdateLoopFigures::failedWrites);
    figure("replies_read", &UpdateLoopFigures::repliesRead);
    figure("short_replies", &UpdateLoopFigures::shortReplies);
    figure("other_kind_replies", &UpdateLoopFigures::otherKindReplies);
    figure("realigned_cycles", &UpdateLoopFigures::realignedCycles);
    figure("joined_replies", &UpdateLoopFigures::joinedReplies);
    figure("dropped_records", &UpdateLoopFigures::droppedRecords);
    figure("reply_backlog", &UpdateLoopFigures::replyBacklog);
    figure("reply_lag_ms", &UpdateLoopFigures::replyLagMs);
    // Takes the Python object rather than the C++ struct, so that each figure is read by its
    // public name and printed as Python prints it, whatever its C++ type.
    cls.def("__repr__", [](const py::object& figures) {
        std::string text = "<tessel.UpdateLoopFigures";
        // These names repeat the ones registered above: a figure left out here is missing from the
        // text, and a name that isn't registered makes repr() raise AttributeError. With 120
        // frames and no failures the text goes on with frames_written=120 failed_writes=0.
        for (const char* name :
             {"frames_written", "failed_writes", "replies_read", "short_replies", "other_kind_replies",
              "realigned_cycles", "joined_replies", "dropped_records", "reply_backlog", "reply_lag_ms"})
            text += std::string(" ") + name + "=" + py::str(figures.attr(name)).cast<std::string>();
        return text + ">";
    });
}

}  // namespace

// The DataRate caster checks the type before it calls this, so a wrong type there is turned down
// as an argument mismatch; the TypeError below answers callers that pass a handle directly. A bare
// number such as 1000000 is neither accepted type and ends there too.
orv::TesselBaudrate_E toBaudrate(const py::handle& rate) {
    if (py::isinstance<orv::TesselBaudrate_E>(rate)) return rate.cast<orv::TesselBaudrate_E>();
    if (py::isinstance<py::str>(rate)) return baudrateFromText(rate.cast<std::string>());
    throw py::type_error("a CAN data rate is a tessel.DataRate or one of the texts 1M, 2M, 5M, 8M");
}

// The enumerations come first because pybind11 writes a method's signature when the method is
// bound: a type not registered by then would appear in help() under its C++ name.
void bindDrives(py::module_& m) {
    bindEnums(m);
    bindDx45(m);
    bindLoopFigures(m);
}

}  // namespace tessel_python
