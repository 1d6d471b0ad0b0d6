// Bindings of the flash forms (tessel/flashForms.h): tessel.flash_one_drive,
// flash_waiting_drive and flash_all_drives run the forms ORV_CAN_Flasher
// runs, with Python callables as the adapter factory and the hooks. A form
// runs without the interpreter lock; each callable is called with it held, on
// the form's thread, and with the adapter's hold let go, so it may use the
// adapter itself. A callable that raises never cuts an upload: the form is
// asked to stop at its next poll, no other callable is called, and the
// exception is raised once the form has returned. Stop signals reach Python
// at each poll, so a handler (or KeyboardInterrupt) is heard between uploads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/flashForms.h"
#include "tesselHandle.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

// The Python callables of one form, and the adapter its factory gave.
// Used on the form's thread only.
class FormCallables {
public:
    // Each callable is held by its own reference. An argument the caller left out arrives as None,
    // and install() goes by that to decide which hooks to set. Building and destroying this object
    // changes reference counts, so both need the interpreter lock; flashFromPython has it at both
    // ends, and runForm gives it up in between.
    FormCallables(py::object openAdapter, py::object progress, py::object driveDone, py::object stopRequested,
                  py::object restarting, py::object afterFailure, py::object checkAfterBoot,
                  py::object findWaitingDrives)
        : openAdapter_(std::move(openAdapter)),
          progress_(std::move(progress)),
          driveDone_(std::move(driveDone)),
          stopRequested_(std::move(stopRequested)),
          restarting_(std::move(restarting)),
          afterFailure_(std::move(afterFailure)),
          checkAfterBoot_(std::move(checkAfterBoot)),
          findWaitingDrives_(std::move(findWaitingDrives)) {}
    // install() stores lambdas that capture this, so a copy would leave the setup calling the
    // original's callables and reading the original's hold.
    FormCallables(const FormCallables&) = delete;
    FormCallables& operator=(const FormCallables&) = delete;

    // The form's hooks and adapter factory, calling the callables above.
    void install(orv::FlashFormSetup& setup) {
        // The form calls this with the rate it wants and gets a FlashAdapter whose release runs
        // letAdapterGo(), so opening and closing both end in Python.
        setup.adapter = [this](orv::TesselBaudrate_E rate) { return open(rate); };
        // A hook is set just when its callable was given. An installed progress hook takes the
        // place of the library's progress bar, so wrapping None in one would silence the bar for a
        // caller who asked for nothing.
        if (!progress_.is_none())
            setup.hooks.progress = [this](int done, int count) { inPython([&] { progress_(done, count); }); };
        // pybind11 copies an argument passed by const reference, so the DriveFlashResult the
        // callable receives is its own: Python may keep it after the form has changed or dropped
        // the original.
        if (!driveDone_.is_none())
            setup.hooks.driveDone = [this](const orv::DriveFlashResult& result) {
                inPython([&] { driveDone_(result); });
            };
        // Installed even without a stop_requested callable. This poll is also where Python's stop
        // signals are heard and where an exception kept by inPython() turns into a stop.
        setup.hooks.stopRequested = [this]() { return stopNow(); };
        // failedTry describes the try that has just failed, before the next one starts from the
        // init command. Nothing is returned, so the callable can stop the form just by raising or
        // through stop_requested.
        if (!restarting_.is_none())
            setup.hooks.restarting = [this](const orv::DriveFlashResult& failedTry) {
                inPython([&] { restarting_(failedTry); });
            };
        // The form's Tessel argument goes unused: the callable gets adapter_, the Python object
        // around that same adapter, which inPython() has let go of for the length of the call.
        if (!afterFailure_.is_none())
            setup.hooks.afterFailure = [this](orv::Tessel&, const orv::DriveFlashResult& failed) {
                orv::Result seen;
                // The two wrappers split what the callable may raise. tessel.AdapterGone is caught
                // by the inner one and comes back as a failed Result, which the form takes as the
                // drive's failure; another exception passes through to inPython() and is kept for
                // the end of the form.
                inPython([&] { seen = unlessAdapterGone("after failure", [&] { afterFailure_(adapter_, failed); }); });
                return seen;
            };
        if (!checkAfterBoot_.is_none())
            setup.options.checkAfterBoot = [this](orv::Tessel&, int id) {
                const char* step = orv::flashStepName(orv::FlashStep::ApplicationCheck);
                // A silent application is what the adapter reports of a drive that does not answer.
                orv::Result answered =
                    orv::Result::failed(orv::Failure::Refused, "%s: the application did not answer", step);
                // Three outcomes come out of here: a true answer gives success, a false one leaves
                // the refusal above, and tessel.AdapterGone replaces it with the adapter-gone
                // failure. The last has to overwrite the refusal, or the form would take a lost
                // adapter for a silent drive.
                inPython([&] {
                    const orv::Result raised = unlessAdapterGone(step, [&] {
                        // The cast follows pybind11's conversion to bool, so None counts as False.
                        // An object that has no truth conversion of its own makes the cast throw,
                        // and that is kept like an exception of the callable.
                        if (checkAfterBoot_(adapter_, id).cast<bool>()) answered = orv::Result::success();
                    });
                    if (!raised) answered = raised;
                });
                return answered;
            };
        // The list the callable returns is converted to 16-bit ids. An id outside 0 to 65535, such
        // as 70000, fails the conversion, which counts as the callable's exception: waiting then
        // stays empty and the form stops at its next poll.
        if (!findWaitingDrives_.is_none())
            setup.options.findWaitingDrives = [this](orv::Tessel&, const std::vector<uint16_t>& scanned) {
                std::vector<uint16_t> waiting;
                inPython([&] { waiting = findWaitingDrives_(adapter_, scanned).cast<std::vector<uint16_t>>(); });
                return waiting;
            };
    }

    // With the interpreter lock held, once the form has returned.
    void raisePending() {
        // Rethrowing the captured exception keeps its type and Python traceback as the callable
        // left them. The pointer is emptied in the same step, so a second call would do nothing.
        if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    }

private:
    // Runs `call`, a callable's call; tessel.AdapterGone raised by it is the
    // callable's answer (the adapter gone, under `what`), not its fault.
    template <typename Call>
    static orv::Result unlessAdapterGone(const char* what, Call&& call) {
        // Runs inside inPython(), so the interpreter lock is held for the import, the match and
        // the text conversion below.
        try {
            call();
        } catch (py::error_already_set& raised) {
            // matches() accepts subclasses of AdapterGone too. A bare throw passes the same
            // exception on to inPython(), where a new one would lose the callable's traceback.
            if (!raised.matches(py::module_::import("tessel.errors").attr("AdapterGone"))) throw;
            // The Python text goes in as an argument and not as the format, so a percent sign in
            // it is printed as it stands. The temporary string behind c_str() lives until the end
            // of this statement, which covers the call to failed().
            return orv::Result::failed(orv::Failure::AdapterGone, "%s: %s", what,
                                       py::str(raised.value()).cast<std::string>().c_str());
        }
        return orv::Result::success();
    }

    // Runs `call` with the interpreter lock held and the adapter let go; an
    // exception it throws is kept, and after one nothing more is called.
    template <typename Call>
    void inPython(Call&& call) {
        // After the first exception the later callables are skipped, and what their hooks return
        // is whatever value was set up before the call.
        if (pending_) return;
        // The adapter is let go before the interpreter lock is taken, and taken again after that
        // lock is released. Waiting for one while holding the other could deadlock against a
        // Python thread that has the interpreter lock and waits for this adapter. During
        // open_adapter there is no hold yet, hence the test.
        if (hold_) hold_->letGo();
        {
            // This inner block ends the lock's scope before takeAgain() below; moving that call
            // inside would bring the two locks together.
            const py::gil_scoped_acquire held;
            try {
                call();
            } catch (...) {
                // The exception must not travel through the form, which may be in the middle of an
                // upload. It is stored here, stopNow() reports it as a stop, and raisePending()
                // throws it once the form has returned.
                pending_ = std::current_exception();
            }
        }
        // The callable, or another thread, may have closed the adapter: the
        // form must not go on with it.
        if (hold_ && !hold_->takeAgain()) throw py::value_error("operation on a closed Tessel");
    }

    // The stop signals that came meanwhile are handled first: their handler
    // may be the caller's deferral, or raise KeyboardInterrupt.
    bool stopNow() {
        // While the form runs without the interpreter lock, Python has no chance to run its signal
        // handlers, so they are run here. Python runs them on its main thread alone; for a form on
        // another thread the check finds nothing to do.
        inPython([&] {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            // stopped_ takes the answer of the latest poll and is not latched: a callable that
            // says True and later False withdraws its request, if the form polls again. A signal
            // handler that raises skips this line, and the pending exception makes the poll report
            // a stop.
            if (!stopRequested_.is_none()) stopped_ = stopRequested_().cast<bool>();
        });
        // The pending test comes after the calls, so an exception raised in this very poll stops
        // the form at once and not one poll later.
        return stopped_ || pending_ != nullptr;
    }

    // Called by the form when it wants its adapter. The hold taken here stays for the length of
    // the form, apart from the callables' own turns, and ends in letAdapterGo().
    orv::FlashAdapter open(orv::TesselBaudrate_E rate) {
        // Stays null when the factory raised, returned something that is no Tessel, or was not
        // called because an exception is already pending. In these cases the form gets an empty
        // FlashAdapter and the reason waits in pending_.
        TesselHandle* handle = nullptr;
        inPython([&] {
            py::object adapter = openAdapter_(rate);
            // The cast comes before the object is stored, so a wrong return value leaves adapter_
            // untouched. The handle lives inside the Python object, and the reference moved into
            // adapter_ on the next line is what keeps this pointer valid.
            handle = &adapter.cast<TesselHandle&>();
            adapter_ = std::move(adapter);
        });
        if (handle == nullptr) return orv::FlashAdapter();
        // Taken after inPython() has given the interpreter lock back, for the same reason
        // inPython() itself keeps the two apart.
        hold_.emplace(*handle);
        if (hold_->tessel() == nullptr) {
            inPython([] { throw py::value_error("operation on a closed Tessel"); });
            letAdapterGo();
            return orv::FlashAdapter();
        }
        // The Tessel belongs to the Python object, so the form must not delete it. The release
        // function ignores its pointer and closes the adapter through Python, which leaves the
        // caller's object in its ordinary closed state.
        return orv::FlashAdapter(hold_->tessel(), [this](orv::Tessel*) { letAdapterGo(); });
    }

    // Closes the adapter the factory gave, as a form lets its own Tessel go.
    void letAdapterGo() {
        // close() is a Python call on the adapter like those of the callables, so the hold goes
        // first, and before the interpreter lock is taken.
        hold_.reset();
        const py::gil_scoped_acquire held;
        try {
            adapter_.attr("close")();
        } catch (...) {
            // The first exception wins. If a callable has already raised, a failing close() is
            // most likely a follow-up and must not hide it. Nothing is thrown from here, since
            // this runs as the form's release of its adapter.
            if (!pending_) pending_ = std::current_exception();
        }
        // Dropping the reference may destroy the Python object, so it is done while the
        // interpreter lock is still held.
        adapter_ = py::object();
    }

    py::object openAdapter_;
    py::object progress_;
    py::object driveDone_;
    py::object stopRequested_;
    py::object restarting_;
    py::object afterFailure_;
    py::object checkAfterBoot_;
    py::object findWaitingDrives_;
    py::object adapter_;  // the Tessel the factory gave, while the form holds it
    // Declared after adapter_, and members are destroyed in reverse order: the hold is gone before
    // the reference that keeps its handle alive.
    std::optional<AdapterHold> hold_;
    // The first exception of a callable, or null. While it is set, inPython() calls nothing and
    // stopNow() answers true.
    std::exception_ptr pending_;
    bool stopped_ = false;
};

// What a form's call holds while the form runs.
struct FormCall {
    // The image is the form's own copy, and setup.image is made from it. Declared first, it is
    // destroyed last, so these bytes outlive the setup.
    std::vector<unsigned char> image;
    orv::FlashFormSetup setup;
};

// Runs `form` on the setup without the interpreter lock, then raises what a
// callable raised; the library's lines are handed over on the way back.
template <typename Form>
orv::FlashFormResult runForm(FormCallables& callables, FormCall& call, Form form) {
    // The hooks installed here point at callables, which is why it has to outlive the form. Both
    // live in flashFromPython(), around this call.
    callables.install(call.setup);
    call.setup.image = orv::FlashImage::given(call.image.data(), call.image.size());
    // Declared outside the block so that it survives the return of the interpreter lock, and
    // optional so that no empty result has to be made up before the form has run.
    std::optional<orv::FlashFormResult> result;
    {
        // The block limits the time without the interpreter lock to the form itself. Its end takes
        // the lock back, also when the form throws, and raisePending() relies on that.
        const ReleasedCall unlocked;
        result = form(call.setup);
    }
    // Comes before the result is handed out: if a callable raised, Python sees that exception and
    // not a result that merely says the form was stopped.
    callables.raisePending();
    return std::move(*result);
}

// Shared by the three functions: defineForm() appends it to each form's own text. It describes the
// keywords defineForm() declares, so the two have to be changed together.
const char* const HOOKS_DOC =
    " Keywords, all optional: progress(pages_done, page_count) after each page the drive took, in place of the "
    "progress bar; drive_done(result) with each drive's DriveFlashResult once it is final; stop_requested() -> "
    "bool, asked before each upload begins (an upload under way always ends first; stop signals are handled "
    "then); restarts_after_failed_page=N starts the upload over from the init command after a refused page (or "
    "page program command), up to N times, calling restarting(failed_try) before each; check_after_boot(adapter, "
    "after_failure(adapter, failed) once a drive's upload failed for good, before its result (raising "
    "tessel.AdapterGone makes the drive's failure Failure.ADAPTER_GONE); check_after_boot(adapter, "
    "drive) -> bool, after a drive took its image and boot command, with "
    "the adapter back at the form's rate: whether the new application answers (decides `updated`, and takes "
    "the place of the all-drives form's 1 s pause; raising tessel.AdapterGone fails the drive with its "
    "failure Failure.ADAPTER_GONE); end_wait_after_failed_upload=True ends the wait form when "
    "a try that reached the bootloader failed; end_at_adapter_gone=True ends the all-drives form at a drive "
    "that found the adapter gone (the rest are not_flashed). open_adapter(rate) returns the tessel.Tessel the form "
    "runs on; "
    "the form closes it where the flasher lets its own go. Blocks for the whole form, without the interpreter "
    "lock; the callables run with it. An exception a callable raises stops the form at its next poll and is "
    "raised when the form has returned. Returns a FlashFormResult.";

// The three bindings fill this by position from a braced list, so the order of the fields is a
// contract. Swapping two neighbours of the same type, such as progress and driveDone, would still
// compile and send each callable the other's calls.
struct FormArguments {
    py::object progress;
    py::object driveDone;
    py::object stopRequested;
    py::object restarting;
    py::object afterFailure;
    // How many times one upload may start over after a refused page; 0 means the first refusal is
    // final. flashFromPython() refuses a negative count.
    int restarts = 0;
    py::object checkAfterBoot;
    py::object findWaitingDrives;
    bool endWaitAfterFailedUpload = false;
    bool endAtAdapterGone = false;
};

// The library's short name of a step ("init", "page CRC" ...): what a
// FlashStep prints as and equals, so that code written when the step was
// that text keeps working.
py::object stepLabel(orv::FlashStep step) { return py::str(orv::flashStepName(step)); }

// Text is compared with the label exactly, so PAGE_CRC equals 'page CRC' but not 'page crc'.
// Another type, a plain int included, is unequal even if it has the step's underlying value, and
// no exception is raised for it.
bool stepEquals(orv::FlashStep step, const py::object& other) {
    if (py::isinstance<py::str>(other)) return other.cast<std::string>() == orv::flashStepName(step);
    if (py::isinstance<orv::FlashStep>(other)) return other.cast<orv::FlashStep>() == step;
    return false;
}

// Each named value ties a C++ enumerator to its Python name. A new enumerator in the library needs
// its line here, or Python would get a value without a name.
void bindEnumerations(py::module_& m) {
    py::enum_<orv::FlashStep> step(m, "FlashStep",
                                   "C++ orv::FlashStep: the step of an update at which a drive stopped it. Prints "
                                   "as, and equals, the library's short name of the step (its label).");
    step.value("NONE", orv::FlashStep::None, "no step failed")
        .value("INIT", orv::FlashStep::Init, "no bootloader answered the init command")
        .value("PAGE_PROGRAM", orv::FlashStep::PageProgram, "the page program command was not acknowledged")
        .value("PAGE_DATA", orv::FlashStep::PageData, "a 64-byte chunk of a page was not acknowledged")
        .value("PAGE_CRC", orv::FlashStep::PageCrc, "the write command (the page's CRC) was refused")
        .value("BOOT", orv::FlashStep::Boot, "the boot command was not acknowledged and the application did not answer")
        .value("APPLICATION_CHECK", orv::FlashStep::ApplicationCheck,
               "the boot command was taken but the application did not answer")
        .def_property_readonly("label", &stepLabel,
                               "C++ orv::flashStepName: 'init', 'page program', 'page data', 'page CRC', 'boot', "
                               "'application check' ('' for NONE), as the tool's JSON documents give it.");
    // Set in place of the enumeration's own (a def would only add an overload
    // behind them, which they would always take first).
    step.attr("__str__") = py::cpp_function(&stepLabel, py::is_method(step));
    // This serves text on the left as well: for 'init' == step, str does not know the type and
    // Python then asks the step.
    step.attr("__eq__") = py::cpp_function(&stepEquals, py::is_method(step));
    // The enumeration brings its own __ne__, which knows nothing of text. Without this replacement
    // a step could be equal and unequal to its label at the same time.
    step.attr("__ne__") = py::cpp_function(
        [](orv::FlashStep value, const py::object& other) { return !stepEquals(value, other); }, py::is_method(step));
    // Python requires equal objects to hash alike. Since a step equals its label it takes the
    // label's hash, and a dictionary keyed by 'init' is found with FlashStep.INIT as well.
    step.attr("__hash__") =
        py::cpp_function([](orv::FlashStep value) { return py::hash(stepLabel(value)); }, py::is_method(step));

    // Unlike FlashStep, this keeps pybind11's own comparison: a failure equals members of Failure
    // and not their names as text.
    py::enum_<orv::Failure>(m, "Failure",
                            "C++ orv::Failure: why an operation failed (each kind has its exception class: "
                            "NO_REPLY tessel.NoReply, ADAPTER_GONE tessel.AdapterGone ...).")
        .value("NONE", orv::Failure::None, "it did not: success")
        .value("NO_REPLY", orv::Failure::NoReply, "no reply within the time-out")
        .value("REFUSED", orv::Failure::Refused, "a refusal, or a bootloader answer that is not \"OK\"")
        .value("OTHER_KIND", orv::Failure::OtherKind, "a reply of another kind")
        .value("IN_UPDATE_MODE", orv::Failure::InUpdateMode, "the adapter is in update mode: nothing was sent")
        .value("NOT_REGISTERED", orv::Failure::NotRegistered, "the drive is not in the drive list")
        .value("ADAPTER_GONE", orv::Failure::AdapterGone, "a write to the adapter failed: it is gone")
        .value("BAD_IMAGE", orv::Failure::BadImage, "a firmware image was refused before anything was sent")
        .value("BAD_ARGUMENT", orv::Failure::BadArgument, "an argument the wire cannot carry: nothing was sent")
        .value("NOT_FOUND", orv::Failure::NotFound, "no adapter was found, or the node named does not exist")
        .value("BUSY", orv::Failure::Busy, "the adapter's node is held by another program or Tessel")
        .value("NOT_AN_ADAPTER", orv::Failure::NotAnAdapter, "the node named is no Tessel adapter's serial line")
        .value("NO_PERMISSION", orv::Failure::NoPermission, "this user may not open the adapter's node");
}

void bindResults(py::module_& m) {
    // The enumerations come first because pybind11 writes each signature when a property is
    // defined. A type not yet registered would appear in the help text under its C++ name.
    bindEnumerations(m);
    py::class_<orv::DriveFlashResult>(m, "DriveFlashResult",
                                      "C++ orv::DriveFlashResult: one drive's update, as the flash form ended it.")
        .def_property_readonly(
            "drive", [](const orv::DriveFlashResult& r) { return r.id; }, "The drive's id.")
        .def_readonly("updated", &orv::DriveFlashResult::updated,
                      "Every page taken (and, with check_after_boot, the application answered).")
        .def_readonly("from_bootloader", &orv::DriveFlashResult::fromBootloader,
                      "All-drives form: found waiting in its bootloader and flashed from there.")
        .def_readonly("pages_written", &orv::DriveFlashResult::pagesWritten,
                      "Pages whose CRC the drive took, in the last try.")
        .def_readonly("page_count", &orv::DriveFlashResult::pageCount, "The image's 2048-byte pages.")
        .def_readonly("tries", &orv::DriveFlashResult::tries,
                      "Uploads begun: restarts from the init command included, and every try of the wait form.")
        .def_property_readonly(
            "failed_step",
            [](const orv::DriveFlashResult& r) -> std::optional<orv::FlashStep> {
                // The C++ side marks success with a step of its own; Python gets None, so a plain
                // truth or None test tells whether a step failed.
                if (r.failedStep == orv::FlashStep::None) return std::nullopt;
                return r.failedStep;
            },
            "Why updated is False: a tessel.FlashStep (INIT, PAGE_PROGRAM, PAGE_DATA, PAGE_CRC, APPLICATION_CHECK, "
            "or BOOT: the boot command unacknowledged and the application silent), which prints as and equals "
            "'init', 'page program' ...; None when updated.")
        .def_property_readonly(
            "failure", [](const orv::DriveFlashResult& r) { return r.failure.failure(); },
            "Why the failed step failed: a tessel.Failure (NO_REPLY, REFUSED, ADAPTER_GONE ...); NONE when updated.")
        .def_property_readonly(
            "failure_message", [](const orv::DriveFlashResult& r) { return std::string(r.failure.message()); },
            "The library's message of that failure; '' when updated.")
        .def_property_readonly(
            "failed_page",
            [](const orv::DriveFlashResult& r) -> std::optional<int> {
                // A negative number is the C++ mark for no page. Page 0 is a real page, so Python
                // code has to test for None and not for a false value.
                if (r.failedPage < 0) return std::nullopt;
                return r.failedPage;
            },
            "The 0-based page of a 'page data' or 'page CRC' failure; None otherwise.")
        .def_readonly("enter_answered", &orv::DriveFlashResult::enterAnswered,
                      "The bootloader enter command went through (False when none was sent).")
        .def_readonly("boot_acknowledged", &orv::DriveFlashResult::bootAcknowledged,
                      "The bootloader took the boot command.")
        .def_property_readonly(
            "adapter_gone",
            [](const orv::DriveFlashResult& r) { return r.failure.failure() == orv::Failure::AdapterGone; },
            "The adapter was gone when the last try ended (a write to it failed): failure is ADAPTER_GONE.")
        .def_property_readonly(
            "upload_seconds",
            [](const orv::DriveFlashResult& r) { return std::chrono::duration<double>(r.uploadTime).count(); },
            "The last try, from its first command to its boot command, in seconds.")
        .def_property_readonly(
            "check_seconds",
            [](const orv::DriveFlashResult& r) { return std::chrono::duration<double>(r.checkTime).count(); },
            "How long check_after_boot took, in seconds; 0 when none ran.")
        .def("__repr__", [](const orv::DriveFlashResult& r) {
            // A drive 3 that failed with 10 of 12 pages taken in its second try prints as
            // <tessel.DriveFlashResult drive 3 failed, 10/12 pages, 2 tries>; a single try ends in
            // 'try>'.
            return "<tessel.DriveFlashResult drive " + std::to_string(r.id) + (r.updated ? " updated" : " failed") +
                   ", " + std::to_string(r.pagesWritten) + "/" + std::to_string(r.pageCount) + " pages, " +
                   std::to_string(r.tries) + (r.tries == 1 ? " try>" : " tries>");
        });

    py::class_<orv::FlashFormResult>(m, "FlashFormResult", "C++ orv::FlashFormResult: how a flash form ended.")
        .def_readonly("drives", &orv::FlashFormResult::drives, "Each drive the form tried, in order.")
        .def_readonly("not_flashed", &orv::FlashFormResult::notFlashed,
                      "All-drives form: the drives a stop request (or the adapter gone) left out.")
        .def_readonly("adapter_missing", &orv::FlashFormResult::adapterMissing,
                      "open_adapter gave no adapter (or raised).")
        .def_readonly("no_drives", &orv::FlashFormResult::noDrives, "All-drives form: no drive to flash.")
        .def_readonly("stopped", &orv::FlashFormResult::stopped, "A stop request ended the form.")
        .def_readonly("ended_by_adapter_gone", &orv::FlashFormResult::endedByAdapterGone,
                      "All-drives form with end_at_adapter_gone: a drive found the adapter gone; not_flashed "
                      "names the drives after it.")
        .def_property_readonly("all_updated", &orv::FlashFormResult::allUpdated,
                               "At least one drive, and every drive tried was updated.");
}

// A form's call from Python: the image copied, the options set, the
// callables installed; run without the interpreter lock.
template <typename Form>
orv::FlashFormResult flashFromPython(const py::object& openAdapter, const py::object& image, const FormArguments& a,
                                     Form form) {
    // Checked before the image is copied and long before the adapter is opened, so a wrong count
    // costs nothing on the bus.
    if (a.restarts < 0) throw py::value_error("restarts_after_failed_page must be 0 or more");
    FormCall call;
    // Copied while the interpreter lock is held. The form reads the image without that lock, when
    // another thread could change or free a Python buffer.
    call.image = imageBytes(image);
    call.setup.options.restartsAfterFailedPage = a.restarts;
    call.setup.options.endWaitAfterFailedUpload = a.endWaitAfterFailedUpload;
    call.setup.options.endAtAdapterGone = a.endAtAdapterGone;
    // Built after call, so destroyed before it. The hooks in call.setup still point here at that
    // moment, but the form has returned and nothing calls them.
    FormCallables callables(openAdapter, a.progress, a.driveDone, a.stopRequested, a.restarting, a.afterFailure,
                            a.checkAfterBoot, a.findWaitingDrives);
    return runForm(callables, call, form);
}

// Defines a form's function: its own arguments, then the keywords of every
// form in the order of FormArguments.
template <typename Function, typename... Own>
void defineForm(py::module_& m, const char* name, Function function, const std::string& doc, Own... own) {
    // Names are matched to the function's parameters by position: the form's own arguments, then
    // these ten. Everything after kw_only() must be named in the call, so callers do not depend on
    // that order while the lambdas below do. pybind11 keeps its own copy of the text, so the
    // temporary string may go.
    m.def(name, function, own..., py::kw_only(), py::arg("progress") = py::none(), py::arg("drive_done") = py::none(),
          py::arg("stop_requested") = py::none(), py::arg("restarting") = py::none(),
          py::arg("after_failure") = py::none(), py::arg("restarts_after_failed_page") = 0,
          py::arg("check_after_boot") = py::none(), py::arg("find_waiting_drives") = py::none(),
          py::arg("end_wait_after_failed_upload") = false, py::arg("end_at_adapter_gone") = false,
          (doc + HOOKS_DOC).c_str());
}

}  // namespace

// The result classes are registered ahead of the functions that return them, so that the
// functions' signatures show the Python names.
void bindFlashForms(py::module_& m) {
    bindResults(m);

    defineForm(
        m, "flash_one_drive",
        [](const py::object& openAdapter, const py::object& image, int drive, orv::TesselBaudrate_E rate,
           const py::object& progress, const py::object& driveDone, const py::object& stopRequested,
           const py::object& restarting, const py::object& afterFailure, int restarts, const py::object& checkAfterBoot,
           const py::object& findWaitingDrives, bool endWait, bool endGone) {
            // The inner lambda runs without the interpreter lock, so it captures plain C++ values
            // and touches no Python object.
            return flashFromPython(
                openAdapter, image,
                {progress, driveDone, stopRequested, restarting, afterFailure, restarts, checkAfterBoot,
                 findWaitingDrives, endWait, endGone},
                [drive, rate](const orv::FlashFormSetup& s) { return orv::flashOneDrive(s, drive, rate); });
        },
        std::string("C++ orv::flashOneDrive: the flasher's single-drive form. Opens the adapter at rate, flashes "
                    "image (a tessel.FirmwareImage or the application's bytes) into drive from its application "
                    "and prints \"[TESSEL] Flashing Complete.\" or the update-failed line."),
        py::arg("open_adapter"), py::arg("image"), py::arg("drive"), py::arg("rate"));
    // There is no rate argument here: the library chooses the rate of this form, and open_adapter
    // is told it like in the other two.
    defineForm(
        m, "flash_waiting_drive",
        [](const py::object& openAdapter, const py::object& image, int drive, const py::object& progress,
           const py::object& driveDone, const py::object& stopRequested, const py::object& restarting,
           const py::object& afterFailure, int restarts, const py::object& checkAfterBoot,
           const py::object& findWaitingDrives, bool endWait, bool endGone) {
            // Each form accepts the whole set of keywords, so that one FormArguments serves the
            // three. An option that concerns another form, such as end_at_adapter_gone here, is
            // passed on just the same.
            return flashFromPython(openAdapter, image,
                                   {progress, driveDone, stopRequested, restarting, afterFailure, restarts,
                                    checkAfterBoot, findWaitingDrives, endWait, endGone},
                                   [drive](const orv::FlashFormSetup& s) { return orv::flashWaitingDrive(s, drive); });
        },
        std::string("C++ orv::flashWaitingDrive: the flasher's wait form. Opens the adapter at 1M and flashes "
                    "image into drive from its bootloader, asking \"[TESSEL] Please power-cycle the drive...\" "
                    "after each failed try (a try lasts at least 0.2 s) until one succeeds or the adapter is "
                    "gone."),
        py::arg("open_adapter"), py::arg("image"), py::arg("drive"));
    // No drive id is taken, since the scan supplies them. A find_waiting_drives callable receives
    // the scanned ids and returns the further ones.
    defineForm(
        m, "flash_all_drives",
        [](const py::object& openAdapter, const py::object& image, orv::TesselBaudrate_E rate,
           const py::object& progress, const py::object& driveDone, const py::object& stopRequested,
           const py::object& restarting, const py::object& afterFailure, int restarts, const py::object& checkAfterBoot,
           const py::object& findWaitingDrives, bool endWait, bool endGone) {
            return flashFromPython(openAdapter, image,
                                   {progress, driveDone, stopRequested, restarting, afterFailure, restarts,
                                    checkAfterBoot, findWaitingDrives, endWait, endGone},
                                   [rate](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, rate); });
        },
        std::string("C++ orv::flashAllDrives: the flasher's all-drives form. Opens the adapter at rate, scans "
                    "the bus, flashes each drive in the scan's order and prints the summary; "
                    "find_waiting_drives(adapter, scanned) -> list of ids adds drives waiting in their bootloader, "
                    "flashed from there after the scanned ones."),
        py::arg("open_adapter"), py::arg("image"), py::arg("rate"));
}

}  // namespace tessel_python
