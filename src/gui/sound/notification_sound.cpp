/*
 * Builds a media player with its audio output and starts files on it, through functions with C
 * linkage so that they can be looked up by their plain names.
 */
#include "gui/sound/notification_sound.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include "gui/sound/audio_playback.h"

extern "C" {

// The two out pointers are written only on success.
__attribute__((visibility("default"))) bool tandrel_sound_make_player(QObject* parent, float volume,
                                                                      QMediaPlayer** player,
                                                                      QAudioOutput** audio) {
    // Only where playing cannot crash the process.
    if (!tandrel::audio_playback_available())
        return false;
    *player = new QMediaPlayer(parent);
    *audio = new QAudioOutput(parent);
    (*audio)->setVolume(volume);
    (*player)->setAudioOutput(*audio);
    return true;
}

__attribute__((visibility("default"))) void tandrel_sound_play(QMediaPlayer* player,
                                                               const QString& file) {
    // fromLocalFile keeps characters such as # in a file name from being read as URL syntax.
    player->setSource(QUrl::fromLocalFile(file));
    player->play();
}

} // extern "C"
