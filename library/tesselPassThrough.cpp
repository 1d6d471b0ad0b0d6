// Generic FD-CAN pass-through: wraps up to 64 payload bytes for one drive into
// a 69-byte adapter frame and hands the drive's answer back. It adds no meaning
// to the payload and prints nothing of its own.
#include <cstring>

#include "tessel/tessel.h"

namespace orv {

// The answer and its length are written only once the reply is accepted, so on failure both keep
// what the caller put there. The size of answerBuffer is not passed in: it must have room for the
// longest answer an accepted reply can carry.
Result Tessel::trySengGenericFDCanFrame(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                                        int timeoutMs, int* answerLength) {
    wire::PassThroughFrame frame;
    // Built before the exchange, so a refused length, such as 65, sends nothing.
    if (!wire::buildPassThroughFrame(frame, driveId, txBuffer, length, timeoutMs)) {
        return Result::failed(Failure::BadArgument, "sengGenericFDCanFrame: a payload holds 0 to %d bytes, not %d",
                              int(wire::MAX_CAN_PAYLOAD), length);
    }
    // timeoutMs serves twice: it goes into the frame, and the host's own wait is derived from it.
    const Result exchanged =
        exchange("sengGenericFDCanFrame", frame.data(), frame.size(), wire::passThroughHostWaitMs(timeoutMs));
    if (!exchanged) return exchanged;
    const wire::Reply reply = lastReply();
    switch (wire::judgeReply(reply, BUS_FRAME_DRIVE_GENERIC, wire::MAX_PASS_THROUGH_REPLY)) {
        case wire::ReplyVerdict::Accepted: break;
        case wire::ReplyVerdict::OtherKind: return otherKindReply("sengGenericFDCanFrame", BUS_FRAME_DRIVE_GENERIC);
        case wire::ReplyVerdict::Refused: return refusedReply("sengGenericFDCanFrame");
        // Shares its failure code with a reply of another kind; only the message tells them apart.
        case wire::ReplyVerdict::TooLong:
            return Result::failed(Failure::OtherKind, "sengGenericFDCanFrame: a reply of %zu bytes, more than %zu",
                                  reply.length, wire::MAX_PASS_THROUGH_REPLY);
    }
    const wire::Reply answer = wire::passThroughAnswer(reply);
    // An empty answer leaves answerBuffer untouched.
    if (answer.length > 0) std::memcpy(answerBuffer, answer.bytes, answer.length);
    if (answerLength != nullptr) *answerLength = int(answer.length);
    return exchanged;
}

// Drops the answer's length; callers that need it use sengGenericFDCanFrameAnswer.
bool Tessel::sengGenericFDCanFrame(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                                   int timeoutMs) {
    int answerLength = 0;
    return sengGenericFDCanFrameAnswer(driveId, length, txBuffer, answerBuffer, timeoutMs, answerLength);
}

bool Tessel::sengGenericFDCanFrameAnswer(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                                         int timeoutMs, int& answerLength) {
    const Result result = trySengGenericFDCanFrame(driveId, length, txBuffer, answerBuffer, timeoutMs, &answerLength);
    // Other failures show only as false; trySengGenericFDCanFrame gives their reason.
    if (result.failure() == Failure::InUpdateMode) vout() << result.message() << std::endl;
    return bool(result);
}

}  // namespace orv
