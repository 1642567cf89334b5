#pragma once

class QObject;

namespace tandrel {

// For the benchmarks only, and off unless TANDREL_STALL_LOG names a file: a 10 ms timer on the
// GUI thread that appends "<steady clock ms> <gap ms>" to that file (relative to the home
// folder) for every gap between its ticks of 30 ms or more, so a benchmark can tell how long
// the window went without handling events. The timer belongs to `owner`.
void start_stall_probe_if_asked(QObject* owner);

} // namespace tandrel
