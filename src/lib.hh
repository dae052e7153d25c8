#pragma once

#include <span>

#include "bridge/command.hh"

namespace uvo {

// The table of every command the page may call.
std::span<const CommandSpec> command_table();

// The program: failure hook, shell, setup step, dispatcher; returns when the event loop ends (0)
// or the start fails (101).
int run();

// The setup step, run once on the main thread when the event loop starts.
void setup_application(AppHandle& app);

// The way out of every program once its loop has ended or its start has failed, called once
// before main returns (where nothing began, it has nothing to stop): Bluetooth stops
// sending to the application handle, and every worker pool runs what it has queued (the window's
// last placement among it) and stops. Nothing of the native side runs after it, while main's
// handle and the statics that the commands use are destroyed; answers given meanwhile are posted
// to a main loop that no longer runs.
void shut_down_native_side();

}  // namespace uvo
