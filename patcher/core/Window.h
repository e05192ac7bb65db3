#pragma once
// The windowed front-end of the patcher. The `patcher` executable calls
// runWindow() when it is started without --silent. The library holds a weak
// default that says no window is available and returns 2; a front-end with a
// window defines runWindow() in an object linked directly into the
// executable (a source of the executable or an OBJECT library), which then
// takes precedence.
namespace patcher {

// Runs the patcher with its window; returns the process's exit status.
int runWindow(int argc, char** argv);

} // namespace patcher
