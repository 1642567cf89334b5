#pragma once

namespace tandrel {

// Opens one of the program's own libraries (parts it loads only when needed): beside the
// executable in the build tree, in its private library folder when installed. Null, with a
// warning logged, where it is missing or cannot be loaded. Usable before any Qt application
// exists.
void* open_private_library(const char* file_name);

} // namespace tandrel
