#include "platform/rtl/random.h"

#include <mutex>
#include <random>

namespace vcl {

namespace {

struct TRandomState {
  std::mutex Lock;
  std::mt19937 Engine{0};
};

TRandomState& State() {
  static TRandomState state;
  return state;
}

uint32_t Next() {
  TRandomState& s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  return static_cast<uint32_t>(s.Engine());
}

}  // namespace

int32_t Random(int32_t Range) {
  if (Range <= 0) return 0;
  // Scaling a 32-bit draw keeps the result below Range without a modulo's
  // bias towards small values.
  return static_cast<int32_t>((static_cast<uint64_t>(Next()) * static_cast<uint64_t>(Range)) >> 32);
}

double Random() { return Next() / 4294967296.0; }

void Randomize() {
  std::random_device device;
  SetRandSeed(device());
}

void SetRandSeed(uint32_t Seed) {
  TRandomState& s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Engine.seed(Seed);
}

}  // namespace vcl
