// The program's start: the switches, the self-test, one running instance, the window, the
// setup that builds the Engine and the tray, and the main loop until quit.
#pragma once

namespace tavilon {

// Never returns normally in the program's sense: its result is the process's exit code.
// `automation_allowed` lets "--automation" open the window to WebDriver (test builds only).
int run(int argc, char** argv, bool automation_allowed);

}  // namespace tavilon
