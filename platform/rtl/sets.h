// A small bit set over an unscoped enumeration with at most 64 members:
// the run-time's "set of" type.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace vcl {

template <typename E>
class TSet {
public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> members) {
    for (E m : members) fBits |= Bit(m);
  }
  static constexpr TSet FromBits(uint64_t bits) {
    TSet s;
    s.fBits = bits;
    return s;
  }

  constexpr bool Contains(E m) const { return (fBits & Bit(m)) != 0; }
  constexpr bool Empty() const { return fBits == 0; }
  constexpr uint64_t Bits() const { return fBits; }
  constexpr TSet& Include(E m) {
    fBits |= Bit(m);
    return *this;
  }
  constexpr TSet& Exclude(E m) {
    fBits &= ~Bit(m);
    return *this;
  }

  constexpr TSet operator+(TSet o) const { return FromBits(fBits | o.fBits); }
  constexpr TSet operator-(TSet o) const { return FromBits(fBits & ~o.fBits); }
  constexpr TSet operator*(TSet o) const { return FromBits(fBits & o.fBits); }
  constexpr TSet& operator+=(TSet o) {
    fBits |= o.fBits;
    return *this;
  }
  constexpr TSet& operator-=(TSet o) {
    fBits &= ~o.fBits;
    return *this;
  }
  // a <= b: every member of a is in b.
  constexpr bool operator<=(TSet o) const { return (fBits & ~o.fBits) == 0; }
  constexpr bool operator==(const TSet&) const = default;

private:
  static constexpr uint64_t Bit(E m) { return uint64_t{1} << static_cast<unsigned>(m); }
  uint64_t fBits = 0;
};

}  // namespace vcl
