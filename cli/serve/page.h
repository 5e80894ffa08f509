// The web page of GET /: cli/serve/page.html, embedded in the program when it is
// built.
#pragma once

#include <cstddef>

namespace velquist {
namespace serve {

extern const char PAGE_HTML[];
extern const std::size_t PAGE_HTML_BYTES;

}  // namespace serve
}  // namespace velquist
