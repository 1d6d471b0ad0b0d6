// The switch that makes one virtual adapter fall silent.
#include "silence.h"

namespace sim {

void AdapterSilence::afterRequests(std::size_t requests) { silentFrom_ = taken_.load() + requests; }

bool AdapterSilence::silent() const { return taken_.load() >= silentFrom_.load(); }

bool AdapterSilence::takeRequest() { return taken_.fetch_add(1) >= silentFrom_.load(); }

}  // namespace sim
