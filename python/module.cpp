// Python bindings of the Tessel library: the module tessel._tessel, made of
// one part per concern (bindings.h lists them). Its public voice is PEP 8
// names; the C++ library's names are kept in tessel.compat. It must never let
// the library end the interpreter, and every call that waits for the adapter
// runs without the interpreter lock, so the update loop's threads and other
// Python threads go on meanwhile. The library itself knows nothing of Python;
// nothing here changes what it does on the wire.
#include "bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_tessel, m) {
    m.doc() =
        "Bindings of the Tessel library (adapter, drives, update loop) under PEP 8 names; the C++ names are "
        "kept in tessel.compat.";
    m.attr("__version__") = TESSEL_PROJECT_VERSION;
    tessel_python::bindExceptions(m);
    tessel_python::bindOutput(m);
    tessel_python::bindDrives(m);
    tessel_python::bindTessel(m);
    tessel_python::bindRecorder(m);
    tessel_python::bindUpdateGroup(m);
    tessel_python::bindUpload(m);
    tessel_python::bindFlashForms(m);
    m.def("timestamp_ms", &orv::getTimestamp, tessel_python::docOf("tessel", "timestamp_ms"));
    tessel_python::bindMirror(m);
}
