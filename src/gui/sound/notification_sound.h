#pragma once

// The arrival sound's player, in a library of its own that the window opens at the first
// arrival (see gui/sound_library.h): Qt Multimedia brings PulseAudio, its codecs and a dozen
// more libraries, whose loading was a large part of every start of a tray program that may
// never play a sound.

class QAudioOutput;
class QMediaPlayer;
class QObject;
class QString;

extern "C" {

// Makes the player and its audio output, both owned by `parent`, the output at `volume`. False,
// and nothing made, where no audio output can play safely (see audio_playback_available).
bool tandrel_sound_make_player(QObject* parent, float volume, QMediaPlayer** player,
                               QAudioOutput** audio);

// Plays the sound file through a player made above.
void tandrel_sound_play(QMediaPlayer* player, const QString& file);

} // extern "C"
