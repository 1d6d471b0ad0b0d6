// Where the Tessel library and the upload engine print: every line they write
// ("[TESSEL] ..." and "[USB] ..." lines, the progress bar) goes through this
// one seam. By default it is standard output itself, so the lines, their
// flushes and their order among a program's own std::cout lines are those of
// a plain std::cout; a program may send them elsewhere or drop them instead,
// without touching std::cout. The seam never changes a line's text.
#pragma once

#include <functional>
#include <ostream>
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

}  // namespace orv
