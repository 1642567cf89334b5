#include "gui/sound_library.h"

#include <dlfcn.h>

#include "gui/logging.h"
#include "gui/private_library.h"

namespace tandrel::sound_library {

namespace {

bool open_library(Functions& f) {
    void* library = open_private_library("libtandrel-sound.so");
    if (!library)
        return false;
    f.make_player =
        reinterpret_cast<decltype(f.make_player)>(dlsym(library, "tandrel_sound_make_player"));
    f.play = reinterpret_cast<decltype(f.play)>(dlsym(library, "tandrel_sound_play"));
    if (f.make_player && f.play)
        return true;
    qCWarning(lcGui, "no arrival sound: its library lacks its functions");
    return false;
}

} // namespace

const Functions* functions() {
    static Functions f{};
    static const bool found = open_library(f);
    return found ? &f : nullptr;
}

} // namespace tandrel::sound_library
