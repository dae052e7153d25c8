#pragma once

namespace uvo {
class AppHandle;
}

namespace uvo::bluetooth {

// The start_bluetooth command of the program. The backend is BlueZ, or the replay script named
// by UVO_BLE_REPLAY (tests and demonstrations).
void start_bluetooth(AppHandle& app);

// Called once the shell is about to go away: the Bluetooth threads, which live as long as the
// process, stop sending events to it.
void detach_application();

}  // namespace uvo::bluetooth
