#include "kernel/kernel_form.h"

#include <cstring>

#if defined(VELQUIST_WIDE_FORMS)
#include <cpuid.h>
#endif

namespace velquist {

// Constant-initialised: no code runs when the library is loaded.
std::atomic<int32_t> active_kernel_form{-1};

namespace {

constexpr const char* FORM_NAMES[KERNEL_FORMS] = {"portable", "sse2", "avx2", "avx512"};

#if defined(VELQUIST_WIDE_FORMS)
// Feature bits of CPUID and of the extended control register XCR0.
constexpr unsigned LEAF1_ECX_POPCNT = 1u << 23;
constexpr unsigned LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr unsigned LEAF1_ECX_AVX = 1u << 28;
constexpr unsigned LEAF7_EBX_BMI1 = 1u << 3;
constexpr unsigned LEAF7_EBX_AVX2 = 1u << 5;
constexpr unsigned LEAF7_EBX_BMI2 = 1u << 8;
constexpr unsigned LEAF7_EBX_AVX512F = 1u << 16;
constexpr unsigned LEAF7_EBX_AVX512DQ = 1u << 17;
constexpr unsigned LEAF7_EBX_AVX512CD = 1u << 28;
constexpr unsigned LEAF7_EBX_AVX512BW = 1u << 30;
constexpr unsigned LEAF7_EBX_AVX512VL = 1u << 31;
constexpr unsigned XCR0_SSE_AVX = 0x6;            // XMM and YMM state saved by the system
constexpr unsigned XCR0_AVX512 = 0xE0;            // opmask, upper ZMM halves, ZMM 16..31

struct Features {
    bool avx2;     // with BMI1, BMI2 and POPCNT, YMM state enabled
    bool avx512;   // F, BW, VL, DQ and CD besides, ZMM state enabled
};

Features Read_Features() {
    Features f{false, false};
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const unsigned leaf1_ecx = c;
    if (!(leaf1_ecx & LEAF1_ECX_OSXSAVE) || !(leaf1_ecx & LEAF1_ECX_AVX) || !(leaf1_ecx & LEAF1_ECX_POPCNT)) return f;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & XCR0_SSE_AVX) != XCR0_SSE_AVX) return f;
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    const unsigned avx2_bits = LEAF7_EBX_AVX2 | LEAF7_EBX_BMI1 | LEAF7_EBX_BMI2;
    const unsigned avx512_bits = LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512DQ | LEAF7_EBX_AVX512CD |
                                 LEAF7_EBX_AVX512BW | LEAF7_EBX_AVX512VL;
    f.avx2 = (b & avx2_bits) == avx2_bits;
    f.avx512 = f.avx2 && (b & avx512_bits) == avx512_bits && (xcr0_low & XCR0_AVX512) == XCR0_AVX512;
    return f;
}
#endif

}  // namespace

const char* Kernel_Form_Name(KernelForm form) {
    return form >= 0 && form < KERNEL_FORMS ? FORM_NAMES[form] : "unknown";
}

bool Kernel_Form_Of_Name(const char* name, KernelForm* out) {
    if (!name) return false;
    for (int f = 0; f < KERNEL_FORMS; ++f) {
        if (std::strcmp(name, FORM_NAMES[f]) == 0) {
            *out = KernelForm(f);
            return true;
        }
    }
    return false;
}

bool Kernel_Form_Built(KernelForm form) {
    switch (form) {
        case KERNEL_PORTABLE: return true;
#if defined(VELQUIST_SSE2_FORM)
        case KERNEL_SSE2: return true;
#endif
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX2: return true;
        case KERNEL_AVX512: return true;
#endif
        default: return false;
    }
}

bool Kernel_Form_Runs(KernelForm form) {
    if (!Kernel_Form_Built(form)) return false;
#if defined(VELQUIST_WIDE_FORMS)
    // Read on every call: the answer is needed once per process, and a
    // cache would be state that runs at load or needs a lock.
    if (form == KERNEL_AVX2) return Read_Features().avx2;
    if (form == KERNEL_AVX512) return Read_Features().avx512;
#endif
    return true;   // portable, and SSE2 where the build's baseline has it
}

KernelForm Widest_Kernel_Form() {
    for (int f = KERNEL_FORMS - 1; f > KERNEL_PORTABLE; --f)
        if (Kernel_Form_Runs(KernelForm(f))) return KernelForm(f);
    return KERNEL_PORTABLE;
}

KernelForm Choose_Kernel_Form() {
    // Ties: two threads that choose at once choose alike; the first store stays.
    int32_t expected = -1;
    active_kernel_form.compare_exchange_strong(expected, int32_t(Widest_Kernel_Form()), std::memory_order_relaxed);
    return KernelForm(active_kernel_form.load(std::memory_order_relaxed));
}

bool Force_Kernel_Form(KernelForm form) {
    if (!Kernel_Form_Runs(form)) return false;
    active_kernel_form.store(int32_t(form), std::memory_order_relaxed);
    return true;
}

}  // namespace velquist
