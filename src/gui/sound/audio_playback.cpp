#include "gui/sound/audio_playback.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#endif

namespace tandrel {

namespace {

#ifdef Q_OS_LINUX
// Asks GStreamer itself, loaded at run time so that the program does not link it: Qt's media
// backend needs these elements to build its player and audio output.
bool gstreamer_elements_present() {
    void* gst = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!gst)
        return false;
    using InitCheck = int (*)(int*, char***, void**);
    using FactoryFind = void* (*)(const char*);
    using ObjectUnref = void (*)(void*);
    auto init_check = reinterpret_cast<InitCheck>(dlsym(gst, "gst_init_check"));
    auto factory_find = reinterpret_cast<FactoryFind>(dlsym(gst, "gst_element_factory_find"));
    auto object_unref = reinterpret_cast<ObjectUnref>(dlsym(gst, "gst_object_unref"));
    if (!init_check || !factory_find || !object_unref || !init_check(nullptr, nullptr, nullptr))
        return false;
    for (const char* element :
         {"playbin", "uridecodebin", "audioconvert", "audioresample", "volume", "autoaudiosink"}) {
        void* factory = factory_find(element);
        if (!factory)
            return false;
        object_unref(factory);
    }
    // GStreamer stays loaded: Qt's backend uses the same library once it plays.
    return true;
}
#endif

} // namespace

bool audio_playback_available() {
#ifdef Q_OS_LINUX
    // Checked first: merely asking Qt Multimedia for devices starts its backend.
    static const bool elements = gstreamer_elements_present();
    if (!elements)
        return false;
#endif
    // Qt Multimedia complains on the console when it finds no sound server; having no sound
    // is a normal state here and stays quiet.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const bool outputs = !QMediaDevices::audioOutputs().isEmpty();
    qInstallMessageHandler(previous);
    return outputs;
}

} // namespace tandrel
