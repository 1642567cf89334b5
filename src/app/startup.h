#pragma once

#include <memory>
#include <string>

#include "gui/main_window.h"

// The first copy's start: its main window, or a report of why there is none that a person who
// started the program from a desktop menu gets to see.
namespace tandrel {

// False on the platforms that show windows to nobody (offscreen, minimal): a box there would
// wait for a click that can never come.
bool windows_are_seen();

// Tells why the program cannot start: a line on standard error always, and a critical box
// when windows are seen. Returns once the box is closed.
void report_start_failure(const std::string& problem);

// The shown main window; null after a failure, which has then been reported.
std::unique_ptr<MainWindow> open_main_window();

} // namespace tandrel
