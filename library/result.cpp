// Failure kinds and their messages; formatted into the result's own buffer.
#include "tessel/result.h"

#include <cstdarg>
#include <cstdio>

namespace orv {

// Returns string literals, so the pointer stays valid for the whole run and needs no freeing.
const char* failureName(Failure failure) {
    switch (failure) {
        case Failure::None: return "none";
        case Failure::NoReply: return "no reply";
        case Failure::Refused: return "refused";
        case Failure::OtherKind: return "reply of another kind";
        case Failure::InUpdateMode: return "in update mode";
        case Failure::NotRegistered: return "not registered";
        case Failure::AdapterGone: return "adapter gone";
        case Failure::BadImage: return "bad image";
        case Failure::BadArgument: return "bad argument";
        case Failure::NotFound: return "not found";
        case Failure::Busy: return "busy";
        case Failure::NotAnAdapter: return "not an adapter";
        case Failure::NoPermission: return "no permission";
    }
    // Reached only by a value with no case above; leaving out a default lets compilers warn when a
    // new enumerator is missing here.
    return "unknown";
}

// Arguments must match the format as for printf; ready-made text goes in through "%s", as
// refusalOf does, so a percent sign in it is not read as a conversion.
Result Result::failed(Failure failure, const char* format, ...) {
    Result result;
    result.failure_ = failure;
    va_list arguments;
    va_start(arguments, format);
    // Text too long for the buffer is cut, still zero-terminated.
    std::vsnprintf(result.message_, sizeof result.message_, format, arguments);
    va_end(arguments);
    return result;
}

}  // namespace orv
