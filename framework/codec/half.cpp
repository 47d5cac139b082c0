/*
 * Converts between IEEE single-precision floats and 16-bit half-precision bit patterns, rounding
 * to nearest with ties to even. The scalar routines work in portable bit arithmetic. The bulk
 * converters process the shorter of the two spans and, on x86-64 CPUs that report AVX and F16C,
 * convert eight values per instruction before finishing the tail with the scalar routines.
 */
#include "framework/codec/half.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::fw::half {

std::uint16_t from_float(float value) {
  std::uint32_t x;
  std::memcpy(&x, &value, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t man = x & 0x7FFFFFu;

  if (exp == 0xFF) {  // infinity or NaN; NaN stays NaN (quiet bit set)
    if (man == 0) return std::uint16_t(sign | 0x7C00u);
    return std::uint16_t(sign | 0x7E00u | (man >> 13));
  }
  // This rebiases the exponent from 127 to 15: 1.0f has exp 127, giving e = 15.
  const int e = int(exp) - 127 + 15;
  if (e >= 0x1F) return std::uint16_t(sign | 0x7C00u);  // overflow
  if (e <= 0) {
    // Subnormal half (or zero): shift the full significand into place.
    if (e < -10) return std::uint16_t(sign);  // below half the smallest subnormal
    man |= 0x800000u;
    // The 24-bit significand is scaled to units of 2^-24, the half subnormal step: e = 0 shifts by
    // 14 and e = -10 by 24, where only rounding decides between 0 and 1.
    const unsigned shift = unsigned(14 - e);
    std::uint32_t half_man = man >> shift;
    const std::uint32_t rem = man & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half_man & 1))) ++half_man;
    return std::uint16_t(sign | half_man);
  }
  // This keeps the top 10 of the 23 mantissa bits; rem holds the 13 dropped bits, where 0x1000 is
  // exactly halfway and a tie rounds to an even h.
  std::uint32_t h = (std::uint32_t(e) << 10) | (man >> 13);
  const std::uint32_t rem = man & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;  // may carry into the exponent: correct
  return std::uint16_t(sign | h);
}

float to_float(std::uint16_t bits) {
  const std::uint32_t sign = std::uint32_t(bits & 0x8000u) << 16;
  const std::uint32_t exp = (bits >> 10) & 0x1Fu;
  std::uint32_t man = bits & 0x3FFu;
  std::uint32_t x;
  if (exp == 0) {
    if (man == 0) {
      x = sign;
    } else {  // subnormal: normalise
      // The mantissa is shifted until bit 10 is set, and e counts the extra shifts: man = 1
      // (2^-24) takes 10 shifts, so e = 9 and the exponent is 127 - 15 - 9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        man <<= 1;
      } while (!(man & 0x400u));
      x = sign | (std::uint32_t(127 - 15 - e) << 23) | ((man & 0x3FFu) << 13);
    }
  } else if (exp == 0x1F) {
    x = sign | 0x7F800000u | (man << 13) | (man ? 0x400000u : 0u);  // NaN comes out quiet
  } else {
    x = sign | ((exp + 127 - 15) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

#if defined(__x86_64__)
namespace {
bool has_f16c() {
  // The answer is cached in a static, so the CPU query runs once; AVX is required as well because
  // the eight-wide forms use 256-bit registers.
  static const bool yes = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  return yes;
}

__attribute__((target("avx,f16c"))) void from_floats_f16c(const float* in, std::uint16_t* out,
                                                           std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(in + i);
    // This rounding mode gives the same ties-to-even rounding as from_float.
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = from_float(in[i]);
}

__attribute__((target("avx,f16c"))) void to_floats_f16c(const std::uint16_t* in, float* out,
                                                         std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = to_float(in[i]);
}
}  // namespace
#endif

void from_floats(std::span<const float> in, std::span<std::uint16_t> out) {
  // Only min(in, out) elements are converted; the rest of the longer span is left untouched.
  const std::size_t n = in.size() < out.size() ? in.size() : out.size();
#if defined(__x86_64__)
  if (has_f16c()) return from_floats_f16c(in.data(), out.data(), n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = from_float(in[i]);
}

void to_floats(std::span<const std::uint16_t> in, std::span<float> out) {
  const std::size_t n = in.size() < out.size() ? in.size() : out.size();
#if defined(__x86_64__)
  if (has_f16c()) return to_floats_f16c(in.data(), out.data(), n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = to_float(in[i]);
}

}  // namespace velmora::fw::half
