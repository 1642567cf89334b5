#pragma once

#include "core/run_time_library.h"

namespace tandrel {

// Opens one of the program's own libraries (parts it loads only when needed): beside the
// executable in the build tree, in its private library folder when installed. Where it is
// missing or cannot be loaded, the result's problem() says so. Usable before any Qt application
// exists.
RunTimeLibrary open_private_library(const char* file_name);

} // namespace tandrel
