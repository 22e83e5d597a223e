// Threads for banded image work that stay for the life of the process.
// Starting a thread costs from a tenth of a millisecond to a millisecond on
// a loaded machine, as much as a whole band of a small image, and image
// work starts its bands again and again; so the bands of one call run on
// workers that were started once and wait between calls.
#pragma once

#include <cstdint>
#include <functional>

namespace bl {

// Runs Work(0) .. Work(Count - 1) at the same time, each on a thread of its
// own, and returns when every one has returned. Work(CallerBand) runs on
// the calling thread, the others on workers (CallerBand -1: all on
// workers while the caller waits). When the workers are busy with another
// call (another thread's, or the one this call is made from), the bands
// get new threads of their own, as they would without workers. Then
// raises the exception of the lowest band that raised one. Count below 1
// does nothing; a single band that is the caller's runs inline.
void RunBandsOnWorkers(int32_t Count, int32_t CallerBand, const std::function<void(int32_t)>& Work);

}  // namespace bl
