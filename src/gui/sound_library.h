#pragma once

#include "gui/sound/notification_sound.h"

namespace tandrel::sound_library {

struct Functions {
    decltype(&tandrel_sound_make_player) make_player;
    decltype(&tandrel_sound_play) play;
};

// The sound library's functions, opened at the first call; null where it cannot be opened (the
// program then plays no sound, as where there is no audio output). GUI thread.
const Functions* functions();

} // namespace tandrel::sound_library
