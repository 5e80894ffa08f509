#include "tests/kernel_forms.h"

#include <cstdlib>

namespace velquist {
namespace test {

std::vector<KernelForm> Running_Kernel_Forms() {
    std::vector<KernelForm> forms;
    for (int f = 0; f < KERNEL_FORMS; ++f)
        if (Kernel_Form_Runs(KernelForm(f))) forms.push_back(KernelForm(f));
    return forms;
}

UseKernelForm::UseKernelForm(KernelForm form) : previous_(Kernel_Form()) {
    if (!Force_Kernel_Form(form)) std::abort();   // a test asked for a form that does not run here
}

UseKernelForm::~UseKernelForm() { Force_Kernel_Form(previous_); }

}  // namespace test
}  // namespace velquist
