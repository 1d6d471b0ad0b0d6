// What the files of the bindings share: the rename table, the argument types
// Python hands in, the exception family's raising, and each file's part of
// the module. Only the binding files include it; the library knows nothing
// of it.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "tessel/result.h"
#include "tessel/tessel.h"
#include "tesselHandle.h"

namespace tessel_python {

// --- The rename table (names.cpp) ---------------------------------------------

// One operation of the public voice that the C++ library names otherwise.
struct NamedOperation {
    // How the C++ name is made from the public one.
    enum class Form : uint8_t {
        Alias,   // an attribute reading the public attribute
        Getter,  // a method without arguments returning the public attribute (getPosition() for position)
        Call,    // a method without arguments calling the public method
        Own,     // a callable of its own, answering as the C++ operation does (mirror_bindings.cpp)
    };
    const char* owner;     // "Tessel", "Dx45", ... or "tessel" for the module
    const char* cppName;   // the C++ library's name, kept in tessel.compat
    const char* pep8Name;  // the public name
    const char* tryForm;   // the library's try* operation the public name calls, or ""
    Form form;
    const char* doc;     // the public name's docstring; nullptr where an earlier row of the same public name has it
    const char* answer;  // how the C++ name answers where the public one raises; "" when alike; nullptr: as above
};

const NamedOperation* namedOperationsBegin();
const NamedOperation* namedOperationsEnd();
// The public name's docstring; throws std::logic_error when the table has none.
const char* docOf(const char* owner, const char* pep8Name);

// --- Text and errors (error_bindings.cpp) -------------------------------------

// The library's text as Python text. It may quote a path the user gave, whose
// bytes need not be UTF-8: those show as \xNN rather than fail the conversion.
pybind11::str textOf(const std::string& text);

// The class `name` of tessel.errors; only with the interpreter lock held.
pybind11::object errorClass(const char* name);

// Raises tessel.errors.`name` with `text` as its message.
[[noreturn]] void raiseError(const char* name, const std::string& text);

// A failure of a try* operation, thrown while the interpreter lock is let go;
// it becomes the tessel.errors class of its kind, with the library's message,
// once the lock is held again (the module's exception translator).
struct LibraryFailure : std::runtime_error {
    explicit LibraryFailure(const orv::Result& result)
        : std::runtime_error(result.message()), failure(result.failure()) {}
    orv::Failure failure;
};

inline void require(const orv::Result& result) {
    if (!result) throw LibraryFailure(result);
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
    AdapterBusyError(const std::string& message, std::string busyNode, int holderPid);
    std::string node;
    int pid;  // 0 when the holder could not be found
};

// read_image refused the file: tessel.ImageError.
struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The class of tessel.errors that names a kind of failure (None for none is
// the caller's to choose); only with the interpreter lock held.
pybind11::object errorClassOf(orv::Failure failure);

// --- The update loop's readings (recorder_bindings.cpp) -------------------------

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

// --- Arguments ----------------------------------------------------------------

// A CAN data rate argument: a DataRate or its text ("1M", "2M", "5M", "8M").
// A type of its own so that signatures and help() name the accepted values,
// not `object`.
struct DataRate {
    orv::TesselBaudrate_E value = orv::CAN_BAUD_1M;
};

// A file system path from Python, as the bytes that name the file: a str
// (whose surrogates stand for bytes that are not UTF-8, as in sys.argv),
// bytes, or an os.PathLike, through os.fsencode. Linux names are bytes.
struct FileSystemPath {
    std::string bytes;
};

// The rate of a DataRate or of its text; TypeError for another type,
// ValueError for a text that is no rate.
orv::TesselBaudrate_E toBaudrate(const pybind11::handle& rate);

// --- The adapter and its drives (adapter_bindings.cpp) --------------------------

// The registered drive with this id; raises tessel.DriveNotRegistered.
orv::Dx45& findDrive(TesselHandle& handle, uint16_t driveId);
// The registered drives of the Tessel `self`, each the drive itself.
pybind11::list registeredDrives(const pybind11::object& self);

// --- Each file's part of the module, in the order the module makes them --------

void bindExceptions(pybind11::module_& m);  // error_bindings.cpp
void bindOutput(pybind11::module_& m);      // output_bindings.cpp
// The metaclass of the public classes, which resolves the C++ names on them
// (mirror_bindings.cpp); made before them.
pybind11::handle mirroredMetaclass();
void bindDrives(pybind11::module_& m);    // drive_bindings.cpp: the enumerations, Dx45, UpdateLoopFigures
void bindTessel(pybind11::module_& m);    // adapter_bindings.cpp
void bindRecorder(pybind11::module_& m);  // recorder_bindings.cpp
// group_bindings.cpp: tessel.UpdateGroup and its health records.
void bindUpdateGroup(pybind11::module_& m);
void bindUpload(pybind11::module_& m);  // upload_bindings.cpp
void bindMirror(pybind11::module_& m);  // mirror_bindings.cpp: tessel.compat, last

}  // namespace tessel_python

namespace pybind11::detail {

template <>
struct type_caster<tessel_python::FileSystemPath> {
    PYBIND11_TYPE_CASTER(tessel_python::FileSystemPath, const_name("str | bytes | os.PathLike"));
    bool load(handle source, bool) {
        if (!isinstance<str>(source) && !isinstance<bytes>(source) && !hasattr(source, "__fspath__")) return false;
        value.bytes = module_::import("os").attr("fsencode")(source).cast<std::string>();
        return true;
    }
    static handle cast(const tessel_python::FileSystemPath& path, return_value_policy, handle) {
        return module_::import("os").attr("fsdecode")(bytes(path.bytes)).release();
    }
};

// Loads a DataRate from the enumeration or one of the texts; another type is
// not a data rate (TypeError), a text that is no rate raises ValueError.
template <>
struct type_caster<tessel_python::DataRate> {
    PYBIND11_TYPE_CASTER(tessel_python::DataRate, const_name("DataRate | Literal['1M', '2M', '5M', '8M']"));
    bool load(handle source, bool) {
        if (!isinstance<orv::TesselBaudrate_E>(source) && !isinstance<str>(source)) return false;
        value.value = tessel_python::toBaudrate(source);
        return true;
    }
    static handle cast(const tessel_python::DataRate& rate, return_value_policy policy, handle parent) {
        return make_caster<orv::TesselBaudrate_E>::cast(rate.value, policy, parent);
    }
};

}  // namespace pybind11::detail
