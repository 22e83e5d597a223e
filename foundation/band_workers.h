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
// own, and returns when every one has returned. With CallerTakesFirst,
// Work(0) runs on the calling thread (the others on workers), else all run
// on workers while the caller waits. When the workers are busy with
// another call (another thread's, or the one this call is made from), the
// bands get new threads of their own, as they would without workers.
// Then raises the exception of the lowest band that raised one. Count
// below 1 does nothing; Count 1 with CallerTakesFirst runs Work(0) inline.
void RunBandsOnWorkers(int32_t Count, bool CallerTakesFirst, const std::function<void(int32_t)>& Work);

}  // namespace bl
