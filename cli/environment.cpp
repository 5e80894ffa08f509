/*
 * Lets an environment variable choose the kernel form: the value goes to the library as it is, and
 * the library's answer decides whether the command goes on or stops with an error under its own
 * name.
 */
#include "cli/environment.h"

#include <cstdlib>

#include "cli/output.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {

bool Use_Kernel_From_Environment(const char* command) {
    const char* name = std::getenv("VELQUIST_KERNEL");
    if (!name || !*name) return true;   // the widest form that runs here
    switch (Velquist_Use_Kernel_Form(name)) {
        case VELQUIST_ENROL_OK: return true;
        case VELQUIST_ENROL_BAD_ARGUMENT:
            Report_Error(command, "VELQUIST_KERNEL=%s is not a kernel form: give portable, sse2, avx2 or avx512",
                         name);
            return false;
        // Other failures land here, so the message lists what Velquist_Kernel_Forms reports.
        default:
            Report_Error(command, "VELQUIST_KERNEL=%s: this processor or this build does not run that form "
                         "(here: %s)", name, Velquist_Kernel_Forms());
            return false;
    }
}

}  // namespace cli
}  // namespace velquist
