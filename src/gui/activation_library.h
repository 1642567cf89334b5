#pragma once

class QWidget;

// The single-instance activation (see single_instance.h) through the activation library, opened
// at the first call. Where the library cannot be opened the program runs without activation,
// as where the server cannot listen: a second start then ends without bringing this window
// forward.
namespace tandrel::activation_library {

void notify_running_instance();
void start_activation_server(QWidget* window);

} // namespace tandrel::activation_library
