// The Python side's hold on one adapter, shared by every file of the
// bindings: TesselHandle owns the orv::Tessel, and AdapterCall is the guard
// that every bound call which uses the adapter holds, so that close() from
// another thread waits for such a call instead of closing the adapter under it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessel/tessel.h"

namespace tessel_python {

// Hands the library's lines queued so far to the logger `tessel`; only with
// the interpreter lock held.
void handOverLibraryLines() noexcept;

// Lets the interpreter lock go for a call into the library and, once it is
// held again, hands over the lines that call (or the loop meanwhile)
// printed: used wherever the bindings wait for something that does not touch
// the adapter (reading a file); calls on the adapter use AdapterCall.
class ReleasedCall {
public:
    ReleasedCall() : released_(std::in_place) {}
    ~ReleasedCall() {
        released_.reset();
        handOverLibraryLines();
    }
    ReleasedCall(const ReleasedCall&) = delete;
    ReleasedCall& operator=(const ReleasedCall&) = delete;

private:
    std::optional<pybind11::gil_scoped_release> released_;
};

// The bytes of an image argument: a tessel.FirmwareImage's, or those of a
// bytes, bytearray or memoryview (copied); with the interpreter lock held.
std::vector<unsigned char> imageBytes(const pybind11::object& image);

// Adds the flash forms (flash_bindings.cpp) to the module.
void bindFlashForms(pybind11::module_& m);

class UpdateReplyRecorder;

// Owns one orv::Tessel for Python. close() ends the update mode and closes the
// adapter before the Python object goes away; the drives handed out stay
// readable afterwards because the list's storage is kept (moving a vector
// keeps its elements where they are).
//
// Threads: a call that uses the adapter holds an AdapterCall, which keeps
// close() out until the call ends. Quick calls that only read the library's
// state (figures, the mode, the version) use get() with the interpreter lock
// held; close() takes the Tessel away only while it holds the interpreter lock
// too, so such a call sees either the open Tessel or a closed handle.
class TesselHandle {
public:
    TesselHandle(orv::TesselBaudrate_E baudrate, bool verbose, const DiscoveryRoots& roots, const std::string& device);
    // With the interpreter lock held (Python drops the object).
    ~TesselHandle() { close(); }
    TesselHandle(const TesselHandle&) = delete;
    TesselHandle& operator=(const TesselHandle&) = delete;

    // For quick calls, with the interpreter lock held and kept; raises
    // ValueError once closed.
    orv::Tessel& get() {
        if (!tessel_) throw pybind11::value_error("operation on a closed Tessel");
        return *tessel_;
    }
    bool closed() const { return !tessel_; }
    // With the interpreter lock held; lets it go while it waits for a call in
    // progress on another thread and for the loop's threads.
    void close();

    void attach(UpdateReplyRecorder* recorder);
    void detach(UpdateReplyRecorder* recorder);
    // Stops every recorder of this adapter: once it returned, none adds a row.
    void stopRecorders();

private:
    friend class AdapterCall;
    friend class AdapterHold;
    // The library's update listener: passes each reply on to the recorders,
    // on the loop's receiver thread.
    void dispatchReply(const orv::Tessel& tessel, const orv::UpdateReplyEvent& reply);

    std::unique_ptr<orv::Tessel> tessel_;
    std::vector<orv::Dx45> closedDrives_;
    // Held by each AdapterCall and by close(): one call on the adapter at a
    // time, and no close during one. Taken only without the interpreter lock.
    std::mutex callLock_;
    // Held while a reply is passed on (receiver thread) and while a recorder
    // comes or goes; taken after the library's listener lock, never before.
    std::mutex recordersLock_;
    std::vector<UpdateReplyRecorder*> recorders_;
};

// The guard of one bound call on the adapter. It lets the interpreter lock go,
// then waits for any other call on the same adapter (and for a close() in
// progress) to end; raises ValueError("operation on a closed Tessel") when the
// adapter is closed by then. While it lives, tessel() stays open: close() on
// another thread waits for it. On its end it takes the interpreter lock back
// and hands over the library's lines. Convert Python arguments before making
// one, and build Python results after it ended:
//     AdapterCall call(handle);
//     return call.tessel().ping();
class AdapterCall {
public:
    explicit AdapterCall(TesselHandle& handle);
    ~AdapterCall() = default;
    AdapterCall(const AdapterCall&) = delete;
    AdapterCall& operator=(const AdapterCall&) = delete;

    orv::Tessel& tessel() const { return *tessel_; }

private:
    ReleasedCall released_;  // first made, last ended: the lock below is let go before the interpreter lock is taken
    std::unique_lock<std::mutex> held_;
    orv::Tessel* tessel_ = nullptr;
};

// The hold of a long call that runs without the interpreter lock from its
// start to its end and calls back into Python between its steps (the flash
// forms, flash_bindings.cpp). Like an AdapterCall it keeps close() out while
// held, but it is made, let go and taken again by a thread that does not hold
// the interpreter lock, and it touches no Python itself. Let go around each
// call back into Python, so the callable may use the adapter too.
class AdapterHold {
public:
    // Waits for any other call on the adapter to end; tessel() is nullptr
    // when the adapter is closed by then.
    explicit AdapterHold(TesselHandle& handle)
        : handle_(handle), held_(handle.callLock_), tessel_(handle.tessel_.get()) {}
    AdapterHold(const AdapterHold&) = delete;
    AdapterHold& operator=(const AdapterHold&) = delete;

    orv::Tessel* tessel() const { return tessel_; }
    void letGo() { held_.unlock(); }
    // After letGo(): false when the adapter was closed (or is another) meanwhile.
    bool takeAgain() {
        held_.lock();
        return handle_.tessel_.get() == tessel_ && tessel_ != nullptr;
    }

private:
    TesselHandle& handle_;
    std::unique_lock<std::mutex> held_;
    orv::Tessel* tessel_;
};

// A bound method on the adapter from a member of orv::Tessel: the call runs
// under an AdapterCall. For example
//     cls.def("reset", onAdapter(&orv::Tessel::reset), "...");
template <typename Result, typename... Args>
auto onAdapter(Result (orv::Tessel::*method)(Args...)) {
    return [method](TesselHandle& handle, Args... args) {
        AdapterCall call(handle);
        return (call.tessel().*method)(args...);
    };
}

}  // namespace tessel_python
