#pragma once

// The entry points of the activation library, which the program opens by name
// (gui/activation_library.h) so that a start does not load Qt Network before its window shows.

class QWidget;

extern "C" {

// single_instance::notify_running_instance.
__attribute__((visibility("default"))) void tandrel_activation_notify();

// single_instance::start_activation_server, the server a child of the window.
__attribute__((visibility("default"))) void tandrel_activation_start(QWidget* window);

} // extern "C"
