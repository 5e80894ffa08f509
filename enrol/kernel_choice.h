// The form of the vector loops by name, for the program: it reads
// VELQUIST_KERNEL and asks for the form here (the libraries themselves read
// no environment and choose the widest form that runs).
#pragma once

#include <string>

namespace velquist {

enum KernelChoice {
    KERNEL_CHOSEN,        // every later search in this process uses the form
    KERNEL_UNKNOWN,       // not a form's name
    KERNEL_NOT_RUNNING,   // a form this processor (or this build) does not run
};

// Makes the searches use the named form: portable, sse2, avx2 or avx512.
KernelChoice Choose_Kernel_Form(const std::string& name);

// The forms that run here, widest last: "portable, sse2, avx2, avx512".
std::string Running_Kernel_Form_Names();

// The form the searches use now (chosen if none was yet).
const char* Kernel_Form_In_Use();

}  // namespace velquist
