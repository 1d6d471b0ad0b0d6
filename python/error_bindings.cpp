// The exception family: the classes are Python's, in tessel.errors
// (TesselError and one subclass per kind of failure), so that they carry
// docstrings and attributes like any Python exception. The bindings raise
// them by name: directly where the interpreter lock is held, or by throwing
// one of the C++ failures of bindings.h, which the translator here turns into
// the Python class of its kind.
#include <cerrno>
#include <exception>
#include <string>

#include "bindings.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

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

// NOLINTNEXTLINE(performance-unnecessary-value-param): the translator type pybind11 takes
void translate(std::exception_ptr thrown) {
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
}

}  // namespace

AdapterBusyError::AdapterBusyError(const std::string& message, std::string busyNode, int holderPid)
    : AdapterNotFoundError(message, EBUSY), node(std::move(busyNode)), pid(holderPid) {}

py::str textOf(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "backslashreplace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// The module is kept for the process's life, as pybind11 keeps its classes.
py::object errorClass(const char* name) {
    static const py::handle errors = py::module_::import("tessel.errors").release();
    return errors.attr(name);
}

void raiseError(const char* name, const std::string& text) {
    PyErr_SetObject(errorClass(name).ptr(), textOf(text).ptr());
    throw py::error_already_set();
}

py::object errorClassOf(orv::Failure failure) { return errorClass(errorClassName(failure)); }

void bindExceptions(py::module_& m) {
    for (const char* name :
         {"TesselError", "NoReply", "Refused", "UnexpectedReply", "InUpdateMode", "DriveNotRegistered", "AdapterGone",
          "BadArgument", "ImageError", "AdapterNotFound", "AdapterBusy"})
        m.attr(name) = errorClass(name);
    py::register_exception_translator(&translate);
}

}  // namespace tessel_python
