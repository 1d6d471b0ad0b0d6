// The update loop's thread helpers shared by Tessel's own loop and UpdateGroup's.
#include "loopThreads.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>

#include "cyclePacer.h"

namespace orv {
namespace loop_threads {

namespace {
// Modest: above ordinary threads, below the kernel's own and any control
// thread the application gives a higher one.
constexpr int LOOP_RT_PRIORITY = 10;
}  // namespace

const char* const LOOP_SPIN_VARIABLE = "TESSEL_LOOP_SPIN_US";

int64_t fixedSpinFromEnvironment(std::string& invalid) {
    const char* text = std::getenv(LOOP_SPIN_VARIABLE);
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    const long long micros = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || micros < 0 || micros * 1000 > LOOP_MINIMUM_FRAME_GAP_NS) {
        invalid = text;
        return -1;
    }
    return int64_t(micros) * 1000;
}

bool raiseToRealTime(std::thread& thread) {
    sched_param param{};
    param.sched_priority = LOOP_RT_PRIORITY;
    return pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param) == 0;
}

}  // namespace loop_threads
}  // namespace orv
