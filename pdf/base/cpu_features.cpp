/*
 * Reads the x86 feature bits through CPUID once and hands out the same constant record afterwards;
 * on other processors every flag stays false.
 */
#include "pdf/base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace folaria::base {
namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  const unsigned max_leaf = a;
  __cpuid(1, a, b, c, d);
  f.ssse3 = c & (1u << 9);
  f.fma = c & (1u << 12);
  f.cmpxchg16b = c & (1u << 13);
  f.sse41 = c & (1u << 19);
  f.sse42 = c & (1u << 20);
  f.movbe = c & (1u << 22);
  f.popcnt = c & (1u << 23);
  f.aes = c & (1u << 25);
  f.pclmul = c & (1u << 1);
  f.xsave = c & (1u << 26);
  f.f16c = c & (1u << 29);
  const bool osxsave = c & (1u << 27);
  const bool avx = c & (1u << 28);
  // XGETBV is an invalid instruction unless the system has enabled XSAVE, so this test must come
  // first.
  if (osxsave && avx) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // XMM and YMM state both saved by the operating system.
    f.os_avx = (lo & 6u) == 6u;
  }
  // Intel processors answer a leaf above the maximum with another leaf's data, which would set
  // false flags.
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.bmi1 = b & (1u << 3);
    f.avx2 = b & (1u << 5);
    f.bmi2 = b & (1u << 8);
    f.sha = b & (1u << 29);
  }
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000001u) {
    __cpuid(0x80000001u, a, b, c, d);
    f.lzcnt = c & (1u << 5);
  }
#endif
  return f;
}

}  // namespace

// Initialisation of a local static is thread-safe, so concurrent first callers share one probe.
const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

}  // namespace folaria::base
