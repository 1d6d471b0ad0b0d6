// Where the Tessel library and the upload engine print: every line they write
// ("[TESSEL] ..." and "[USB] ..." lines, the progress bar) goes through this
// one seam. By default it is standard output itself, so the lines, their
// flushes and their order among a program's own std::cout lines are those of
// a plain std::cout; a program may send them elsewhere or drop them instead,
// without touching std::cout. The seam never changes a line's text.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace orv {

/// Receives the library's output once it is redirected.
///
/// Called with a piece of text, never empty: what one thread wrote between
/// two flushes, so each message the library prints is one piece, ending with
/// "\n" ("[TESSEL] Reset successfull!\n"). The upload's progress bar arrives
/// as pieces of its own that begin with "\r" and end without "\n" (but the
/// last one, which ends with "\r\n"); an upload error ends the progress line
/// with a piece "\n" before its own text. Pieces hold the bytes std::cout
/// would have got, in the order they were flushed.
///
/// Called on the thread that printed: the caller's thread for every operation
/// (and during the Tessel constructor and destructor), and also the update
/// loop's threads while the loop runs (between begin() and end()): its
/// transmitter prints "[USB] Writing to USB Device failed. Device
/// Unavailable!" for each update frame the adapter did not take. Calls never overlap: the seam
/// holds a lock of its own while the callback runs, so the callback needs no
/// lock for its own state. The callback must be quick (the loop's thread waits
/// for it), must not throw (an exception is dropped, and so is the piece),
/// must not set the seam, and must not wait for anything that a thread that
/// prints holds or does (such as Tessel::end(), which waits for the loop's
/// threads): that thread may be waiting for the seam's lock.
using OutputCallback = std::function<void(std::string_view text)>;

/// Sends the library's output to `callback` from now on. An empty callback
/// means standard output again (as restoreStandardOutput()). Safe to call from
/// any thread; a piece another thread is writing at that moment goes where the
/// seam points when that piece is flushed.
void setOutputCallback(OutputCallback callback);

/// Which adapter a piece of the library's output came from.
struct OutputSource {
    /// The node of the adapter the piece is about: the path its Tessel opened
    /// (the canonical /dev/ttyACM<n>, Tessel::devicePath()), or, for the
    /// constructor's first lines before a node was opened, the node it was
    /// asked for. Empty when the piece is about no one adapter (a Tessel
    /// still looking for one; the upload's lines, unless the thread that
    /// prints them names its adapter with an OutputSourceScope).
    std::string_view adapter;
};

/// A callback that is also told where each piece came from; the piece's text
/// is the same as an OutputCallback gets, byte for byte. The same rules hold
/// (threads, the seam's lock, quick, no throwing); `source.adapter` is valid
/// only during the call.
using SourcedOutputCallback = std::function<void(std::string_view text, const OutputSource& source)>;

/// Sends the library's output to `callback`, with each piece's source, from
/// now on; an empty callback means standard output again.
void setSourcedOutputCallback(SourcedOutputCallback callback);

/// Names the adapter of every piece the constructing thread flushes while the
/// scope lives and the library names none itself (the upload's progress bar
/// and result lines, a program's own use of libraryOut()). Scopes nest: the
/// innermost one counts. A thread that flashes one adapter of several sets one
/// around its work.
class OutputSourceScope {
public:
    explicit OutputSourceScope(std::string adapter);
    ~OutputSourceScope();
    OutputSourceScope(const OutputSourceScope&) = delete;
    OutputSourceScope& operator=(const OutputSourceScope&) = delete;

private:
    std::string adapter_;
    const std::string* previous_;
};

/// Writes the library's output to `stream` from now on, each piece followed by
/// a flush, from the threads and under the lock described at OutputCallback.
/// The caller keeps `stream` alive until the seam is set again. std::cout
/// itself may be given: the lines then pass the seam's lock on their way.
void setOutputStream(std::ostream& stream);

/// Drops all of the library's output from now on, the constructor's lines and
/// the "[USB] ..." lines included; std::cout is left alone.
void silenceOutput();

/// Back to the default: the library writes straight to std::cout (and its one
/// standard-error line, why an adapter node was refused, to std::cerr).
void restoreStandardOutput();

/// True while the seam is the default one (std::cout).
bool outputIsStandard();

/// The stream the library writes its messages to: std::cout while the seam is
/// the default one, otherwise a stream of the calling thread that hands each
/// flushed piece to the callback or stream set above.
std::ostream& libraryOut();

/// The same for the library's one standard-error line (a refused adapter
/// node's reason, before "[USB] Device not found! ..."): std::cerr by default,
/// otherwise the callback or stream set above, like every other line.
std::ostream& libraryErr();

/// libraryOut() and libraryErr() for a message about the adapter at
/// `adapter`: the piece the calling thread flushes next carries it as its
/// source. What they write and where is the same as the plain ones'.
std::ostream& libraryOutFrom(const std::string& adapter);
std::ostream& libraryErrFrom(const std::string& adapter);

}  // namespace orv
