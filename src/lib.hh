#pragma once

#include <span>

#include "bridge/command.hh"

namespace uvo {

// The table of every command the page may call.
std::span<const CommandSpec> command_table();

// The program: failure hook, shell, setup step, dispatcher; returns when the event loop ends.
int run();

// The setup step, run once on the main thread when the event loop starts.
void setup_application(AppHandle& app);

}  // namespace uvo
