// The C++-named mirror, tessel.compat: for every row of the rename table
// (names.cpp) a callable under the C++ library's name that answers as the C++
// operation does (True or False, None, the library's lines), kept for the
// scripts written against those names. The mirror lives in classes of its
// own; on the public classes its names still resolve, through __getattr__ on
// an instance and the metaclass on the class, so they stay out of dir() and
// say once, with a DeprecationWarning, which public name to use instead.
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

using Form = NamedOperation::Form;

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The rows of one C++ name of one owner (two public names may share it).
std::vector<const NamedOperation*> rowsOf(const char* owner, const char* cppName) {
    std::vector<const NamedOperation*> rows;
    for (const NamedOperation* row = namedOperationsBegin(); row != namedOperationsEnd(); ++row)
        if (same(row->owner, owner) && same(row->cppName, cppName)) rows.push_back(row);
    return rows;
}

// "Tessel.add_drive", or "timestamp_ms" for the module's own names.
std::string qualified(const char* owner, const char* name) {
    return same(owner, "tessel") ? std::string(name) : std::string(owner) + "." + name;
}

// "tessel.Tessel.enable_drive or tessel.Tessel.disable_drive".
std::string publicNamesOf(const char* owner, const char* cppName) {
    std::string names;
    for (const NamedOperation* row : rowsOf(owner, cppName)) {
        if (!names.empty()) names += " or ";
        names += "tessel." + qualified(owner, row->pep8Name);
    }
    return names;
}

// The mirror's docstring, from the table: which public name it stands for,
// and how it answers where that one raises. Kept for the process's life.
const char* mirrorDoc(const char* owner, const char* cppName) {
    static auto* const docs = new std::deque<std::string>;  // never freed, as the functions that point at them
    const std::vector<const NamedOperation*> rows = rowsOf(owner, cppName);
    if (rows.empty()) throw std::logic_error(std::string("the rename table has no row for ") + owner + "." + cppName);
    std::string doc =
        std::string(cppName) + ": the C++ library's name of " + publicNamesOf(owner, cppName) + " (deprecated).";
    const char* answer = rows.front()->answer;
    if (answer != nullptr && *answer != '\0')
        doc += std::string(" Answers as the C++ operation does: ") + answer +
               ", where the public name raises tessel.TesselError.";
    else doc += " Answers as the public name does.";
    docs->push_back(doc);
    return docs->back().c_str();
}

// A function that Python binds to the instance it is looked up on, as it
// binds a def of a class.
py::object asMethod(const py::cpp_function& function) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
}

// The mirror class of each public class, by the public class, with its
// members by name (filled once the mirror is complete).
struct Mirrored {
    py::handle publicClass;
    py::handle mirror;
    std::string owner;
    std::unordered_map<std::string, py::handle> members;
};
std::vector<Mirrored>& mirroredClasses() {
    static auto* const classes = new std::vector<Mirrored>;  // as pybind11 keeps its classes: never freed
    return *classes;
}

// The C++ names resolved so far: each warns the first time only.
void warnOnce(const std::string& owner, const char* cppName, int stackLevel) {
    static auto* const warned = new std::set<std::string>;  // only with the interpreter lock held; never freed
    const std::string key = owner + "." + cppName;
    if (!warned->insert(key).second) return;
    const std::string text = "tessel." + qualified(owner.c_str(), cppName) +
                             " is the C++ library's name, deprecated: use " + publicNamesOf(owner.c_str(), cppName) +
                             " (tessel.compat.NAMES lists them all)";
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), stackLevel) != 0) throw py::error_already_set();
}

// The mirror's member `name` for `type` (a public class or a subclass of
// one), and the owner it was found under; nullopt when it has none.
std::optional<std::pair<py::handle, std::string>> mirrorMember(const py::handle& type, const std::string& name) {
    if (name.empty() || name[0] == '_') return std::nullopt;  // Python's and pybind11's own look-ups, quickly
    const py::handle mro(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_mro);
    for (const py::handle base : mro)
        for (const Mirrored& mirrored : mirroredClasses()) {
            if (!base.is(mirrored.publicClass)) continue;
            const auto member = mirrored.members.find(name);
            if (member != mirrored.members.end()) return std::make_pair(member->second, mirrored.owner);
        }
    return std::nullopt;
}

// tessel.Tessel.addDx45 and the like, on the class: the metaclass's __getattr__.
py::object resolveOnClass(const py::handle& cls, const std::string& name) {
    const auto found = mirrorMember(cls, name);
    if (!found) {
        const std::string className = py::str(cls.attr("__name__"));
        throw py::attribute_error("type object '" + className + "' has no attribute '" + name + "'");
    }
    warnOnce(found->second, name.c_str(), 1);
    return found->first.attr("__get__")(py::none(), cls);
}

// adapter.addDx45 and the like, on an instance: the public classes' __getattr__.
py::object resolveOnInstance(const py::handle& self, const std::string& name) {
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    const auto found = mirrorMember(type, name);
    if (!found) {
        const std::string className = py::str(type.attr("__name__"));
        throw py::attribute_error("'" + className + "' object has no attribute '" + name + "'");
    }
    warnOnce(found->second, name.c_str(), 1);
    return found->first.attr("__get__")(self, type);
}

// The members of one mirror class: each C++ name, with its docstring from the table.
class MirrorClass {
public:
    MirrorClass(py::module_& compat, py::handle publicClass, const char* owner)
        : owner_(owner),
          mirror_(py::module_::import("builtins")
                      .attr("type")(owner, py::make_tuple(),
                                    py::dict(py::arg("__module__") = "tessel.compat",
                                             py::arg("__doc__") = std::string("The C++ library's names of tessel.") +
                                                                  owner + ", deprecated: see tessel.compat.NAMES."))) {
        compat.attr(owner) = mirror_;
        mirroredClasses().push_back({publicClass, py::handle(mirror_).inc_ref(), owner, {}});
        publicClass.attr("__getattr__") = asMethod(py::cpp_function(&resolveOnInstance));
    }

    // A method of its own (Form::Own); a second def of the name is an overload.
    template <typename Function, typename... Extra>
    MirrorClass& def(const char* cppName, Function&& function, const Extra&... extra) {
        const py::cpp_function method(std::forward<Function>(function), py::name(cppName), py::is_method(mirror_),
                                      py::sibling(py::getattr(mirror_, cppName, py::none())), extra...,
                                      mirrorDoc(owner_, cppName));
        mirror_.attr(cppName) = method;
        return *this;
    }

    // The generated members: those that only read or call the public name.
    void addGenerated() {
        for (const NamedOperation* row = namedOperationsBegin(); row != namedOperationsEnd(); ++row) {
            if (!same(row->owner, owner_) || row->form == Form::Own) continue;
            const std::string publicName = row->pep8Name;
            const char* doc = mirrorDoc(owner_, row->cppName);
            if (row->form == Form::Alias) {
                const py::cpp_function read(
                    [publicName](const py::object& self) { return self.attr(publicName.c_str()); });
                mirror_.attr(row->cppName) =
                    py::module_::import("builtins").attr("property")(read, py::none(), py::none(), doc);
            } else {
                const bool call = row->form == Form::Call;
                const py::cpp_function method(
                    [publicName, call](const py::object& self) {
                        const py::object value = self.attr(publicName.c_str());
                        return call ? value() : value;
                    },
                    py::name(row->cppName), py::is_method(mirror_), doc);
                mirror_.attr(row->cppName) = method;
            }
        }
    }

    // Every row has its member, and every member its row and a public name.
    void check(const py::handle& publicClass) const {
        for (const NamedOperation* row = namedOperationsBegin(); row != namedOperationsEnd(); ++row) {
            if (!same(row->owner, owner_)) continue;
            if (!py::hasattr(mirror_, row->cppName) || !py::hasattr(publicClass, row->pep8Name))
                throw std::logic_error(std::string("the mirror of ") + owner_ + " lacks " + row->cppName + " or " +
                                       row->pep8Name);
        }
        for (const auto& [name, member] : py::dict(mirror_.attr("__dict__"))) {
            const std::string text = py::str(name);
            if (text[0] != '_' && rowsOf(owner_, text.c_str()).empty())
                throw std::logic_error("the mirror of " + std::string(owner_) + " has " + text + ", no row");
        }
    }

private:
    const char* owner_;
    py::object mirror_;
};

// The C++ drive commands take a drive id or a drive, as their overloads do.
template <typename... Extra>
void defDriveOverloads(MirrorClass& mirror, const char* name, bool (orv::Tessel::*byId)(uint16_t, Extra...),
                       bool (orv::Tessel::*byDrive)(orv::Dx45&, Extra...), const std::vector<py::arg>& extraNames) {
    if constexpr (sizeof...(Extra) == 0) {
        mirror.def(name, onAdapter(byId), py::arg("driveId"));
        mirror.def(name, onAdapter(byDrive), py::arg("drive"));
    } else {
        mirror.def(name, onAdapter(byId), py::arg("driveId"), extraNames.at(0));
        mirror.def(name, onAdapter(byDrive), py::arg("drive"), extraNames.at(0));
    }
}

// The pass-through with Python bytes: the drive's answer, or None when the
// exchange failed.
std::optional<py::bytes> passThrough(TesselHandle& handle, uint16_t driveId, const py::bytes& payload, int timeoutMs) {
    constexpr int maxPayload = int(orv::wire::MAX_CAN_PAYLOAD);
    const std::string sent = payload;
    if (sent.size() > size_t(maxPayload))
        throw py::value_error("a pass-through payload holds at most 64 bytes, not " + std::to_string(sent.size()));
    char answer[maxPayload] = {};
    int answerLength = 0;
    {
        AdapterCall call(handle);
        if (!call.tessel().sengGenericFDCanFrameAnswer(driveId, int(sent.size()), sent.data(), answer, timeoutMs,
                                                       answerLength))
            return std::nullopt;
    }
    return py::bytes(answer, size_t(std::max(answerLength, 0)));
}

// The diagnostic, returning the drive's text instead of only printing it (the
// text of any reply, as the library counts it), or None when no reply came.
py::object diagnosticText(TesselHandle& handle, uint16_t driveId) {
    char text[orv::wire::REPLY_BUFFER_SIZE] = {};
    {
        AdapterCall call(handle);
        if (!call.tessel().setupDx45DiagnosticText(driveId, text, sizeof text)) return py::none();
    }
    return textOf(text);
}

void defTesselRequests(MirrorClass& mirror) {
    using orv::Tessel;
    mirror.def("reset", onAdapter(&Tessel::reset));
    mirror.def(
        "configTesselBaudrate",
        [](TesselHandle& h, DataRate rate) {
            AdapterCall call(h);
            return call.tessel().configTesselBaudrate(rate.value);
        },
        py::arg("baudrate"));
    mirror.def("setVebose", onAdapter(&Tessel::setVebose), py::arg("printVerbose"));
    mirror.def("ping", onAdapter(&Tessel::ping));
    mirror.def("scanBus", [](TesselHandle& h) -> std::optional<std::vector<uint16_t>> {
        std::vector<uint16_t> heard;
        bool answered = false;
        {
            AdapterCall call(h);
            answered = call.tessel().scanBus(heard);
        }
        if (!answered) return std::nullopt;
        return heard;
    });
    mirror.def("addDx45", onAdapter(&Tessel::addDx45), py::arg("driveId"));
    mirror.def(
        "getDx45FromList", [](TesselHandle& h, uint16_t driveId) -> orv::Dx45& { return findDrive(h, driveId); },
        py::arg("driveId"), py::return_value_policy::reference_internal);
    mirror.def("sengGenericFDCanFrame", &passThrough, py::arg("driveId"), py::arg("payload"), py::arg("timeoutMs"));
    mirror.def("begin", onAdapter(&Tessel::begin));
    mirror.def("end", onAdapter(&Tessel::end));
}

void defTesselDriveCommands(MirrorClass& mirror) {
    using orv::Tessel;
    mirror.def("configDx45Blink", onAdapter(&Tessel::configDx45Blink), py::arg("driveId"));
    defDriveOverloads<bool>(mirror, "controlDx45Enable", &Tessel::controlDx45Enable, &Tessel::controlDx45Enable,
                            {py::arg("enable")});
    defDriveOverloads<orv::Dx45Mode_E>(mirror, "controlDx45Mode", &Tessel::controlDx45Mode, &Tessel::controlDx45Mode,
                                       {py::arg("newMode")});
    defDriveOverloads<>(mirror, "controlDx45SetEncoderZero", &Tessel::controlDx45SetEncoderZero,
                        &Tessel::controlDx45SetEncoderZero, {});
    mirror.def("configDx45SetCurrentLimit", onAdapter(&Tessel::configDx45SetCurrentLimit), py::arg("driveId"),
               py::arg("currentLimit"));
    mirror.def(
        "configDx45Can",
        [](TesselHandle& h, uint16_t id, uint16_t newId, DataRate rate, unsigned int watchdog) {
            AdapterCall call(h);
            return call.tessel().configDx45Can(id, newId, rate.value, watchdog);
        },
        py::arg("driveId"), py::arg("newId"), py::arg("newBaudrate"), py::arg("canWatchdog"));
    mirror.def("configDx45Save", onAdapter(&Tessel::configDx45Save), py::arg("driveId"));
    mirror.def("setupDx45Diagnostic", onAdapter(&Tessel::setupDx45Diagnostic), py::arg("driveId"));
    mirror.def("diagnosticText", &diagnosticText, py::arg("driveId"));
    mirror.def("setupDx45Calibration", onAdapter(&Tessel::setupDx45Calibration), py::arg("driveId"));
}

void defDx45Setters(MirrorClass& mirror) {
    using orv::Dx45;
    mirror.def("setPositionTarget", &Dx45::setPositionTarget, py::arg("target"));
    mirror.def("setVelocityTarget", &Dx45::setVelocityTarget, py::arg("target"));
    mirror.def("setTorqueTarget", &Dx45::setTorqueTarget, py::arg("target"));
    mirror.def("setTargets", &Dx45::setTargets, py::arg("positionTarget"), py::arg("velocityTarget"),
               py::arg("torqueTarget"));
    mirror.def("setPositionControllerParams", &Dx45::setPositionControllerParams, py::arg("p1"), py::arg("p2"),
               py::arg("p3"), py::arg("p4"));
    mirror.def("setVelocityControllerParams", &Dx45::setVelocityControllerParams, py::arg("p1"), py::arg("p2"),
               py::arg("p3"), py::arg("p4"));
    mirror.def("setImpedanceControllerParams", &Dx45::setImpedanceControllerParams, py::arg("p1"), py::arg("p2"));
    mirror.def("setMaxTorque", &Dx45::setMaxTorque, py::arg("maxTorque"));
    mirror.def("setMaxVelocity", &Dx45::setMaxVelocity, py::arg("maxVelocity"));
}

// The module's own C++ names (getTimestamp, the enumerations' _E names).
void bindModuleNames(py::module_& m, py::module_& compat) {
    for (const NamedOperation* row = namedOperationsBegin(); row != namedOperationsEnd(); ++row)
        if (same(row->owner, "tessel") && row->form == Form::Alias) compat.attr(row->cppName) = m.attr(row->pep8Name);
    compat.def("getTimestamp", &orv::getTimestamp, mirrorDoc("tessel", "getTimestamp"));
    compat.def(
        "module_attribute",
        [compat](const std::string& name) -> py::object {
            if (rowsOf("tessel", name.c_str()).empty())
                throw py::attribute_error("module 'tessel' has no attribute '" + name + "'");
            warnOnce("tessel", name.c_str(), 2);
            return compat.attr(name.c_str());
        },
        py::arg("name"),
        "The module's C++ name `name` (tessel.getTimestamp and the like), warning the first time; the package's "
        "__getattr__.");
}

// tessel.compat.NAMES: the table's rows as named tuples, each docstring and
// answer filled in from the row of the same name that has it.
py::tuple tableRows(py::module_& compat) {
    const py::object name =
        py::module_::import("collections")
            .attr("namedtuple")("Name", py::make_tuple("owner", "cpp_name", "pep8_name", "try_form", "doc", "answer"));
    name.attr("__module__") = "tessel.compat";
    name.attr("__doc__") =
        "One row of the rename table: owner (the public class, or 'tessel' for the module), cpp_name (the C++ "
        "library's name), pep8_name (the public name), try_form (the library's try* operation the public name "
        "calls, or ''), doc (the public name's docstring), answer (how the C++ name answers where the public one "
        "raises; '' when alike).";
    compat.attr("Name") = name;
    py::list rows;
    for (const NamedOperation* row = namedOperationsBegin(); row != namedOperationsEnd(); ++row) {
        const char* answer = row->answer;
        for (const NamedOperation* earlier = namedOperationsBegin(); answer == nullptr && earlier != row; ++earlier)
            if (same(earlier->owner, row->owner) && same(earlier->cppName, row->cppName)) answer = earlier->answer;
        rows.append(name(row->owner, row->cppName, row->pep8Name, row->tryForm, docOf(row->owner, row->pep8Name),
                         answer != nullptr ? answer : ""));
    }
    return py::tuple(rows);
}

const char* const COMPAT_DOC = R"(The C++ library's names, kept for scripts written against them: deprecated.

Before the module spoke PEP 8 it mirrored the C++ names (Tessel.ping, addDx45,
controlDx45Mode, getDx45FromList, Dx45.getPosition, tessel.getTimestamp,
TesselBaudrate_E ...). Each still works on the public classes and the module,
answering as the C++ operation does (True or False, None, the library's lines
printed), but stays out of dir() and warns once (DeprecationWarning) with the
public name to use. The classes here hold them; NAMES is the one table of them
(rows of Name), which the public classes take their docstrings from:

    for name in tessel.compat.NAMES:
        print(f"{name.owner}.{name.cpp_name} -> {name.pep8_name}")
)";

}  // namespace

py::handle mirroredMetaclass() {
    static const py::handle metaclass = [] {
        const py::handle base(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
        py::dict members;
        members["__getattr__"] = asMethod(py::cpp_function(&resolveOnClass));
        members["__module__"] = "tessel._tessel";
        members["__doc__"] = "The metaclass of the public classes: resolves their C++ names (tessel.compat).";
        return py::module_::import("builtins").attr("type")("MirroredType", py::make_tuple(base), members).release();
    }();
    return metaclass;
}

void bindMirror(py::module_& m) {
    py::module_ compat = m.def_submodule("compat", COMPAT_DOC);
    compat.attr("__name__") = "tessel.compat";  // as the package registers it
    MirrorClass tessel(compat, m.attr("Tessel"), "Tessel");
    defTesselRequests(tessel);
    defTesselDriveCommands(tessel);
    MirrorClass dx45(compat, m.attr("Dx45"), "Dx45");
    defDx45Setters(dx45);
    MirrorClass figures(compat, m.attr("UpdateLoopFigures"), "UpdateLoopFigures");
    MirrorClass recorder(compat, m.attr("UpdateReplyRecorder"), "UpdateReplyRecorder");
    MirrorClass uploader(compat, m.attr("Uploader"), "Uploader");
    for (MirrorClass* mirror : {&tessel, &dx45, &figures, &recorder, &uploader}) mirror->addGenerated();
    tessel.check(m.attr("Tessel"));
    dx45.check(m.attr("Dx45"));
    figures.check(m.attr("UpdateLoopFigures"));
    recorder.check(m.attr("UpdateReplyRecorder"));
    uploader.check(m.attr("Uploader"));
    for (Mirrored& mirrored : mirroredClasses())
        for (const auto& [name, member] : py::dict(mirrored.mirror.attr("__dict__")))
            mirrored.members.emplace(py::str(name), member.inc_ref());  // held as long as the mirror class
    bindModuleNames(m, compat);
    compat.attr("NAMES") = tableRows(compat);
}

}  // namespace tessel_python
