// What an operation of the library gives back when the caller wants to know
// why it failed: the kind of failure and a one-line message. A Result holds
// its message in a fixed buffer, so returning one allocates nothing (the
// library allocates nothing per exchange). Nothing in the library throws
// to report a failure; the result-returning try* operations of Tessel report
// through this, and the specified bool operations are thin wrappers over them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

/// Why an operation failed.
enum class Failure : uint8_t {
    None,           ///< it did not: success
    NoReply,        ///< no reply within the time-out
    Refused,        ///< a reply of the right kind whose status is not 1, or a bootloader answer that is not "OK"
    OtherKind,      ///< a reply of another frame kind, or one its kind cannot be (too long; a scan id above 2047)
    InUpdateMode,   ///< the adapter is in update mode, so nothing was sent
    NotRegistered,  ///< the drive id is not in the drive list (dx45s)
    AdapterGone,    ///< a write to the adapter failed: it was unplugged or its node vanished
    BadImage,       ///< a firmware image was refused before anything was sent
    BadArgument,    ///< an argument the wire cannot carry (nothing was sent), or the drive list is full
    NotFound,       ///< no adapter was found, or the node named does not exist
    Busy,           ///< the adapter's node is held by another program or another Tessel of this one
    NotAnAdapter,   ///< the node named is not a Tessel adapter's serial line
    NoPermission,   ///< the adapter's node may not be opened by this user
};

/// A short lower-case name of the kind: "none", "no reply", "refused",
/// "reply of another kind", "in update mode", "not registered",
/// "adapter gone", "bad image", "bad argument", "not found", "busy",
/// "not an adapter", "no permission".
const char* failureName(Failure failure);

/// Success, or a Failure with its message. Converts to true on success.
class [[nodiscard]] Result {
public:
    /// Room for the message, its terminating zero included; a longer message
    /// is cut.
    static constexpr std::size_t MESSAGE_CAPACITY = 128;

    /// Success.
    Result() = default;
    static Result success() { return Result(); }
    /// A failure with its message, formatted as printf does. `failure` must
    /// not be Failure::None.
    static Result failed(Failure failure, const char* format, ...) __attribute__((format(printf, 2, 3)));

    explicit operator bool() const { return failure_ == Failure::None; }
    bool ok() const { return failure_ == Failure::None; }
    Failure failure() const { return failure_; }
    /// The message; empty on success.
    const char* message() const { return message_; }

private:
    Failure failure_ = Failure::None;
    char message_[MESSAGE_CAPACITY] = {};
};

}  // namespace orv
