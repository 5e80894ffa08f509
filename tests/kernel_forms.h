// The vector-loop forms in tests: every form this machine runs, and a guard
// that makes the searches of one scope use a given form.
#pragma once

#include <vector>

#include "kernel/kernel_form.h"

namespace velquist {
namespace test {

// Portable first, then each wider form that runs here.
std::vector<KernelForm> Running_Kernel_Forms();

// Forces a running form for its lifetime, then gives back the form before.
class UseKernelForm {
public:
    explicit UseKernelForm(KernelForm form);
    ~UseKernelForm();
    UseKernelForm(const UseKernelForm&) = delete;
    UseKernelForm& operator=(const UseKernelForm&) = delete;

private:
    KernelForm previous_;
};

}  // namespace test
}  // namespace velquist
