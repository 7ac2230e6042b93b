// Parallel loops over independent units. Each unit writes only its own
// output slot, so results never depend on the number of threads.
#pragma once
#include <cstddef>
#include <functional>

namespace kavo {

// Threads the engine may use; KAVO_NUM_THREADS overrides the hardware count.
std::size_t thread_count();

// Calls body(i) for i in [0, n), spread over up to thread_count() threads of
// one persistent pool (the caller works too). Units smaller than
// min_per_thread run in the calling thread, and so does a parallel_for called
// from inside another one. The first exception thrown by any unit is rethrown
// once every unit has stopped.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body,
                  std::size_t min_per_thread = 1);

}  // namespace kavo
