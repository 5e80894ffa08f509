// What the program reads from its environment.
#pragma once

namespace velquist {
namespace cli {

// Makes the searches use the form of the vector loops that VELQUIST_KERNEL
// names (portable, sse2, avx2 or avx512), when it is set and not empty.
// False, after saying why, for an unknown form or one that does not run
// here: the command then stops with EXIT_USAGE.
bool Use_Kernel_From_Environment(const char* command);

}  // namespace cli
}  // namespace velquist
