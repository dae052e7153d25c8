/*
 * Runs BluezCentral against a scripted BlueZ mock in a child process on a private bus. A test
 * sends text commands to the mock through a pipe, while the Bluetooth supervisor runs on a runtime
 * thread and its status and frame lines collect in the recording app. The test thread waits for
 * these lines under the runtime's mutex and then compares them in exact order. Closing and joining
 * the runtime must come before the central is destroyed.
 */
#include "bluetooth/bluez/bluez_central.hh"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bluetooth/listener.hh"
#include "bluetooth/status.hh"
#include "fake_central.hh"
#include "runtime/thread.hh"

namespace uvo::bluetooth::testing {
namespace {

using namespace std::chrono_literals;

// The python that has python3-dbusmock: UVO_TEST_PYTHON, else the distribution's, else PATH's.
std::string mock_python() {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("UVO_TEST_PYTHON"); p != nullptr && *p != '\0') return p;
  if (std::filesystem::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return "python3";
}

// tests/fakes/bluez_mock.py on a private bus of its own, for the life of one test.
class MockBluez {
 public:
  MockBluez() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // The child must not keep the write end of its own input, or it would never see the end of
      // input that tells it to stop.
      close(to_child[1]);
      close(from_child[0]);
      const std::string python = mock_python();
      const std::string script = std::string(UVO_SOURCE_DIR) + "/tests/fakes/bluez_mock.py";
      execlp(python.c_str(), python.c_str(), script.c_str(), nullptr);
      // Reached when the program could not be started. _exit skips the exit handlers and stream
      // buffers copied from the test process.
      _exit(127);
    }
    close(to_child[0]);
    // With this end closed here, a child that dies closes the pipe, so read_line returns instead
    // of blocking forever.
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    const std::string hello = read_line();
    // A child that never started gives an empty line and ends up here too. "ready " has 6
    // characters; the bus address follows.
    if (hello.rfind("ready ", 0) != 0) throw std::runtime_error("the BlueZ mock did not start: " + hello);
    address = hello.substr(6);
  }

  ~MockBluez() {
    fclose(in_);  // end of input ends the mock and its bus
    fclose(out_);
    int status = 0;
    // Has to come after the input is closed: the mock runs until then, and waiting first would
    // hang.
    waitpid(pid_, &status, 0);
  }

  // Runs one command; answers what follows "ok ", or fails the test.
  std::string run(const std::string& command) {
    std::fputs((command + "\n").c_str(), in_);
    // The stream is buffered. Without the flush the command could stay here while read_line waits
    // for its answer.
    std::fflush(in_);
    const std::string answer = read_line();
    EXPECT_EQ(answer.rfind("ok", 0), 0u) << command << ": " << answer;
    // "ok " takes 3 characters, so a bare "ok" yields an empty string.
    return answer.size() > 3 ? answer.substr(3) : "";
  }

  std::string address;

 private:
  // Blocks until a newline or the end of the output, and drops the newline. An empty result can
  // mean that the mock has gone.
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class BluezCentralTest : public ::testing::Test {
 protected:
  RealRuntime rt;
  RecordingApp app{rt};
  BluetoothStatus status;
  std::vector<std::string> error_lines;  // guarded by rt.mutex()
  // The callback takes the runtime's mutex itself, so it relies on being called without it. The
  // notification wakes a test waiting in wait_for.
  BleContext context{rt, app, [this](const std::string& line) {
                       std::lock_guard lock(rt.mutex());
                       error_lines.push_back(line);
                       rt.notify_locked();
                     }};
  std::unique_ptr<BluezCentral> central;

  void listen(std::optional<std::string> bus) {
    // Must exist before the thread starts, because the supervisor is handed a reference to it.
    central = std::make_unique<BluezCentral>(rt, std::move(bus));
    rt.spawn("uvo-ble", [this] { run_bluetooth_supervisor(context, status, *central); });
  }

  void TearDown() override {
    // The supervisor uses the central until its thread ends, so the order is close, join, then
    // destroy.
    rt.close();
    rt.join();
    central.reset();
  }

  // The predicate runs with the mutex held, so it must use frames and statuses, not frames_now,
  // which would lock again. False means that 10 seconds passed.
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock lock(rt.mutex());
    return rt.wait_until(lock, rt.now() + 10s, pred);
  }

  std::vector<std::string> frames() const { return app.payloads_locked("ble-frame"); }
  std::vector<std::string> statuses() const { return app.payloads_locked("ble-status"); }
  std::vector<std::string> frames_now() {
    std::lock_guard lock(rt.mutex());
    return frames();
  }
  bool listening() const { return !statuses().empty() && statuses().back() == status_active; }
};

TEST_F(BluezCentralTest, WithoutABluetoothServiceThereIsNoAdapter) {
  // No bus listens at this path, so the connection itself fails.
  listen("unix:path=" + (std::filesystem::temp_directory_path() / "uvo-no-such-bus").string());
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 2; }));
  std::lock_guard lock(rt.mutex());
  EXPECT_EQ(statuses()[1], "uvo-i18n:bluetoothUnavailable · uvo-i18n:bluetoothNoAdapter");
}

TEST_F(BluezCentralTest, BodyCompositionServiceDataGivesMetaThenTheSixFieldLine) {
  MockBluez bluez;
  const std::string scale = bluez.run("device A4:C1:38:12:AB:34 MIBFS");
  listen(bluez.address);
  ASSERT_TRUE(wait_for([&] { return listening(); }));

  // Only BlueZ's own signals count: another client naming BlueZ's interfaces is ignored.
  bluez.run("spoof " + scale + " 0000181b-0000-1000-8000-00805f9b34fb 0222E80705110700000000FFFF");
  // Sent before the data so that both measurement lines carry -71.
  bluez.run("rssi " + scale + " -71");
  bluez.run("manufacturer " + scale + " 0157 34AB1238C1A4");
  bluez.run("service-data " + scale + " 0000181b-0000-1000-8000-00805f9b34fb 0222E8070511071E00F401A438");
  ASSERT_TRUE(wait_for([&] { return frames().size() >= 3; }));
  // The 6 is the byte count of the 12 hex digits after it. The colons of the device address are
  // dropped.
  EXPECT_EQ(frames_now(), (std::vector<std::string>{
                              "PAYLOAD A4C13812AB34 -71 Manufacturer 0157 6 34AB1238C1A4 TUlCRlM=",
                              "META A4C13812AB34 TUlCRlM= 0157",
                              "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=",
                          }));

  // Switching the adapter off ends listening.
  bluez.run("powered /org/bluez/hci0 false");
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 3; }));
  std::lock_guard lock(rt.mutex());
  EXPECT_EQ(statuses()[2], "uvo-i18n:bluetoothUnavailable · uvo-i18n:diagnostic.bluetoothAdapterIsNoLongerAvailable");
}

TEST_F(BluezCentralTest, AWeightMeasurementNotificationGivesAGattLine) {
  MockBluez bluez;
  const std::string scale = bluez.run("device C0:11:22:33:44:55 Scale");
  listen(bluez.address);
  ASSERT_TRUE(wait_for([&] { return listening(); }));

  bluez.run("uuids " + scale + " 0000181d-0000-1000-8000-00805f9b34fb");
  // Waits for both announcement lines first, so that the notification line is certain to come
  // third.
  ASSERT_TRUE(wait_for([&] { return frames().size() >= 2; }));
  const std::string characteristic =
      bluez.run("gatt " + scale + " 0000181d-0000-1000-8000-00805f9b34fb 00002a9d-0000-1000-8000-00805f9b34fb read,indicate");
  bluez.run("notify " + characteristic + " 02A438E8070511071E00");
  ASSERT_TRUE(wait_for([&] { return frames().size() >= 3; }));
  // The service 0000181d-... appears by its short form 181D, and the source reads "Gatt" where
  // service data gave "Advertisement". No rssi command was sent, so the strength is the mock's own
  // -79.
  EXPECT_EQ(frames_now(), (std::vector<std::string>{
                              "META C01122334455 U2NhbGU= ",
                              "PAYLOAD C01122334455 -79 Announcement 181d 0  U2NhbGU=",
                              "C01122334455 -79 181D 02A438E8070511071E00 Gatt U2NhbGU=",
                          }));
  std::lock_guard lock(rt.mutex());
  EXPECT_TRUE(error_lines.empty());
}

}  // namespace
}  // namespace uvo::bluetooth::testing
