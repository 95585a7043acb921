#include "proxy/user_agent.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace fg::proxy {
namespace {
__extension__ typedef unsigned __int128 u128;

constexpr u128 Make128(uint64_t hi, uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }

constexpr u128 kMultiplier = Make128(2549297995355413924ULL, 4865540595714422341ULL);
constexpr u128 kIncrement = Make128(6364136223846793005ULL, 1442695040888963407ULL);
constexpr uint64_t kCheapMultiplier = 0xda942042e4dd58b5ULL;
}  // namespace

uint64_t Pcg::Uint64() {
  u128 state = Make128(hi_, lo_) * kMultiplier + kIncrement;
  hi_ = static_cast<uint64_t>(state >> 64);
  lo_ = static_cast<uint64_t>(state);
  uint64_t hi = hi_;
  hi ^= hi >> 32;
  hi *= kCheapMultiplier;
  hi ^= hi >> 48;
  hi *= (lo_ | 1);
  return hi;
}

uint64_t Pcg::Below(uint64_t n) {
  u128 m = static_cast<u128>(Uint64()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<u128>(Uint64()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

int Rand::IntN(int n) {
  if (n <= 0) {
    std::fputs("invalid argument to IntN\n", stderr);
    std::abort();
  }
  std::lock_guard lock(mu_);
  return static_cast<int>(pcg_.Below(static_cast<uint64_t>(n)));
}

Rand& defaultRand() {
  static Rand rand = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return Rand(static_cast<uint64_t>(ns), static_cast<uint64_t>(s));
  }();
  return rand;
}

std::string_view RandomUserAgent() { return userAgents[defaultRand().IntN(static_cast<int>(userAgents.size()))]; }

}  // namespace fg::proxy
