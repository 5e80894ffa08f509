/*
 * Maps names of the vector-loop forms to kernel form values and back, and passes a choice on to
 * the kernel code, keeping no state here.
 */
#include "enrol/kernel_choice.h"

#include "kernel/kernel_form.h"

namespace velquist {

KernelChoice Choose_Kernel_Form(const std::string& name) {
    KernelForm form = KERNEL_PORTABLE;
    // An unknown name returns before Force_Kernel_Form is called.
    if (!Kernel_Form_Of_Name(name.c_str(), &form)) return KERNEL_UNKNOWN;
    return Force_Kernel_Form(form) ? KERNEL_CHOSEN : KERNEL_NOT_RUNNING;
}

std::string Running_Kernel_Form_Names() {
    std::string names;
    for (int f = 0; f < KERNEL_FORMS; ++f) {
        if (!Kernel_Form_Runs(KernelForm(f))) continue;
        if (!names.empty()) names += ", ";
        names += Kernel_Form_Name(KernelForm(f));
    }
    return names;
}

const char* Kernel_Form_In_Use() { return Kernel_Form_Name(Kernel_Form()); }

}  // namespace velquist
