/*
 * Opens the sound library on first use and keeps its two function pointers for later callers.
 */
#include "gui/sound_library.h"

#include "gui/logging.h"
#include "gui/private_library.h"

namespace tandrel::sound_library {

namespace {

bool open_library(Functions& f) {
    RunTimeLibrary library = open_private_library("libtandrel-sound.so");
    library.resolve("tandrel_sound_make_player", f.make_player);
    library.resolve("tandrel_sound_play", f.play);
    if (library.problem().empty())
        return true;
    qCWarning(lcGui, "no arrival sound: %s", library.problem().c_str());
    return false;
}

} // namespace

const Functions* functions() {
    // Both statics are set once, so a failed opening is remembered too: later calls return null
    // without another attempt or warning.
    static Functions f{};
    static const bool found = open_library(f);
    return found ? &f : nullptr;
}

} // namespace tandrel::sound_library
