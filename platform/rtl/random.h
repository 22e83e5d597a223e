// The run-time's process-wide random generator. One shared state behind a
// lock, so calls from several threads are safe (though their order, and so
// the numbers each thread sees, is not fixed).
#pragma once

#include <cstdint>

namespace vcl {

// A whole number in 0 .. Range - 1; 0 when Range is 0 or less.
int32_t Random(int32_t Range);
// A number in [0, 1).
double Random();

// Seeds the generator from the system's entropy source.
void Randomize();
// The same seed gives the same sequence, for tests and reproducible runs.
void SetRandSeed(uint32_t Seed);

}  // namespace vcl
