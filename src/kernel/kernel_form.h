// The forms of the vector loops. One binary carries every form its compiler
// can build: portable (plain C++), SSE2, AVX2 and AVX-512 (x86-64 only, each
// compiled for its own instructions by function attributes, so the rest of
// the binary stays as the build's baseline). The first search picks the
// widest form the processor and the operating system run; nothing runs
// before that, and nothing reads the environment. Every form gives the same
// results to the bit; a test compares each with the portable one.
#pragma once

#include <atomic>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VELQUIST_NO_VECTOR)
#if defined(__SSE2__)
#define VELQUIST_SSE2_FORM 1
#endif
#if defined(__x86_64__)
#define VELQUIST_WIDE_FORMS 1   // AVX2 and AVX-512
// What each wide form may use; Kernel_Form_Runs checks the processor has it.
#define VELQUIST_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define VELQUIST_AVX512_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx2,bmi,bmi2,popcnt")))
#endif
#endif

namespace velquist {

enum KernelForm : int32_t {
    KERNEL_PORTABLE = 0,
    KERNEL_SSE2 = 1,
    KERNEL_AVX2 = 2,
    KERNEL_AVX512 = 3,
};
constexpr int KERNEL_FORMS = 4;

// "portable", "sse2", "avx2", "avx512".
const char* Kernel_Form_Name(KernelForm form);

// The form of a name above; false for any other name.
bool Kernel_Form_Of_Name(const char* name, KernelForm* out);

// Whether this build carries the form.
bool Kernel_Form_Built(KernelForm form);

// Whether the form is built and this processor (and its operating system)
// runs it.
bool Kernel_Form_Runs(KernelForm form);

// The widest form that runs here.
KernelForm Widest_Kernel_Form();

// -1 until the first Kernel_Form() or Force_Kernel_Form().
extern std::atomic<int32_t> active_kernel_form;

KernelForm Choose_Kernel_Form();   // the first call's half of Kernel_Form()

// The form every vector loop uses: chosen once, on first use, as
// Widest_Kernel_Form(), unless a form was forced.
inline KernelForm Kernel_Form() {
    const int32_t form = active_kernel_form.load(std::memory_order_relaxed);
    return form >= 0 ? KernelForm(form) : Choose_Kernel_Form();
}

// Makes every later search use the form (tests, benchmarks and the program's
// VELQUIST_KERNEL). Returns false, changing nothing, when the form does not
// run here. Not for use while a search runs.
bool Force_Kernel_Form(KernelForm form);

}  // namespace velquist
