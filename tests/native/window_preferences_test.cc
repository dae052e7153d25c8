/*
 * Checks how a window's size, position and maximized or minimized state are parsed from JSON,
 * restored at start and saved after window events, with an in-memory window and app standing in
 * for real ones. Fixture tests point UVO_DATA_DIR at a temporary folder and keep the record under
 * "window" in installation.json. Restoring also installs the event handler in the fake window, and
 * tests then call that handler to trigger saves. A close request reaches the data-folder worker
 * directly, while other saves first wait in the app's queue until run_posted(). settle() must come
 * before the file is read back, because the write happens on another thread.
 */
#include "window_preferences.hh"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <deque>
#include <thread>

#include "platform/fault_injection.hh"
#include "runtime/task_pool.hh"
#include "support/files.hh"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// A window that records what is done to it.
class FakeWindow final : public MainWindow {
 public:
  // Calls in order, with their arguments; a call that fails is recorded too.
  std::vector<std::string> calls;
  bool minimized = false, maximized = false, has_position = true;
  PhysicalSize size{1180, 800};
  PhysicalPosition position{10, 20};
  std::vector<MonitorArea> screens{{{0, 0}, {1920, 1080}}};
  // Compared as a prefix, so "set_inner_size" fails that call whatever its arguments. Empty means
  // nothing fails.
  std::string failing;  // the call that answers an error
  std::function<void(WindowEvent)> handler;

  Result<void> step(const std::string& call) {
    calls.push_back(call);
    // An empty prefix matches every string, hence the second condition.
    if (call.rfind(failing, 0) == 0 && !failing.empty()) return error(call + " failed");
    return {};
  }
  Result<void> show() override { return step("show"); }
  Result<bool> is_minimized() override {
    UVO_TRY(step("is_minimized"));
    return minimized;
  }
  Result<bool> is_maximized() override {
    UVO_TRY(step("is_maximized"));
    return maximized;
  }
  Result<PhysicalSize> inner_size() override {
    UVO_TRY(step("inner_size"));
    return size;
  }
  Result<PhysicalPosition> outer_position() override {
    // Does not go through step(), so this query never shows up in calls and failing has no effect
    // on it; has_position alone decides.
    if (!has_position) return error("no position");
    return position;
  }
  Result<void> set_inner_size(PhysicalSize s) override {
    UVO_TRY(step("set_inner_size " + std::to_string(s.width) + "x" + std::to_string(s.height)));
    // Reached only when step() succeeded, so a failed call leaves the old size in place.
    size = s;
    return {};
  }
  Result<void> set_outer_position(PhysicalPosition p) override {
    UVO_TRY(step("set_outer_position " + std::to_string(p.x) + "," + std::to_string(p.y)));
    position = p;
    return {};
  }
  Result<void> maximize() override {
    UVO_TRY(step("maximize"));
    maximized = true;
    return {};
  }
  Result<void> minimize() override {
    UVO_TRY(step("minimize"));
    minimized = true;
    return {};
  }
  Result<std::vector<MonitorArea>> monitors() override {
    UVO_TRY(step("monitors"));
    return screens;
  }
  void on_event(std::function<void(WindowEvent)> h) override { handler = std::move(h); }

  // What the window does to the calls, without the questions the saver asks.
  std::vector<std::string> actions() const {
    // Only the exact text "inner_size" is dropped, so "set_inner_size 900x600" stays. "monitors"
    // stays as well, which lets tests see whether the position was considered at all.
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind("is_", 0) != 0 && c != "inner_size") out.push_back(c);
    return out;
  }
};

class FakeApp final : public AppHandle {
 public:
  // Members are destroyed in reverse order, so posted and mutex would go before window and the
  // handler it holds. Clearing the handler here drops it while both still exist.
  ~FakeApp() override { window.handler = nullptr; }  // closes the saver's channel
  void emit(std::string_view, const nlohmann::json&) override {}
  // Only queues the function. The lock is needed because saves are posted from a thread other than
  // the test's.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(fn));
  }
  MainWindow* main_window() override { return has_window ? &window : nullptr; }
  std::size_t posted_count() {
    std::lock_guard lock(mutex);
    return posted.size();
  }
  // Takes the whole queue under the lock and runs it after releasing it, so a function that posts
  // again does not deadlock on the mutex; what it posts waits for the next run.
  void run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(posted);
    }
    for (auto& fn : now) fn();
  }

  FakeWindow window;
  bool has_window = true;
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
};

class WindowPlacement : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("UVO_DATA_DIR", root.path().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("UVO_DATA_DIR");
    // A test that stops early on a failed assertion must not leave its fault armed for the next
    // one.
    platform::faults::disarm();
  }
  // Replaces the whole file. A null Json gives "window": null, which is still a readable file.
  void store(const Json& window) { write_text(root / "installation.json", Json{{"window", window}}.dump()); }
  Json stored_window() { return Json::parse(read_text(root / "installation.json")).value("window", Json()); }

  // Restores and answers what went to standard error.
  std::string restore(FakeApp& app) {
    ::testing::internal::CaptureStderr();
    auto restored = restore_window_preferences(app);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Standard error and the returned error share one string, so an empty result means that
    // restoring succeeded and printed nothing.
    if (!restored) err += "answer: " + restored.error();
    return err;
  }

  TempDir root;
};

// A missing position or size is written as null, not left out.
Json placement(std::optional<std::pair<int, int>> position, std::optional<std::pair<unsigned, unsigned>> size,
               bool maximized = false, bool minimized = false) {
  return Json{{"position", position ? Json{{"x", position->first}, {"y", position->second}} : Json()},
              {"size", size ? Json{{"width", size->first}, {"height", size->second}} : Json()},
              {"maximized", maximized},
              {"minimized", minimized}};
}

TEST(WindowPreferencesRecord, ReadsTheObjectAndTheArrayFormOnly) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Position and size may be absent or null, but both flags are required and must be real
  // booleans, so 0 is refused. The array form needs all four entries. 2147483648 is one above the
  // largest signed 32-bit value and 4294967296 one above the largest unsigned one.
  const Case cases[] = {
      {R"({"position":{"x":-5,"y":7},"size":{"width":800,"height":600},"maximized":true,"minimized":false})", true},
      {R"({"maximized":false,"minimized":false,"other":1})", true},
      {R"({"position":null,"size":null,"maximized":false,"minimized":true})", true},
      {R"([{"x":1,"y":2},{"width":3,"height":4},false,false])", true},
      {R"([null,null,false])", false},
      {R"({"maximized":false})", false},
      {R"({"maximized":0,"minimized":false})", false},
      {R"({"position":{"x":1.5,"y":2},"maximized":false,"minimized":false})", false},
      {R"({"position":{"x":2147483648,"y":2},"maximized":false,"minimized":false})", false},
      {R"({"position":{"x":1},"maximized":false,"minimized":false})", false},
      {R"({"size":{"width":-1,"height":2},"maximized":false,"minimized":false})", false},
      {R"({"size":{"width":4294967296,"height":2},"maximized":false,"minimized":false})", false},
      {"null", false},
      {"\"window\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(preferences_from_json(Json::parse(c.text)).has_value(), c.readable) << c.text;
  const auto p = preferences_from_json(Json::parse(cases[0].text));
  EXPECT_EQ(preferences_to_json(*p), Json::parse(cases[0].text));
  EXPECT_EQ(preferences_from_json(Json::parse(cases[3].text))->size, (PhysicalSize{3, 4}));
}

TEST(WindowPreferencesRecord, PositionNeedsSixtyFourPixelsOnAMonitorAndItsTopEdgeOnIt) {
  const std::vector<MonitorArea> one{{{0, 0}, {1920, 1080}}};
  const std::vector<MonitorArea> two{{{-1280, 0}, {1280, 1024}}, {{0, 0}, {1920, 1080}}};
  const PhysicalSize w800{800, 600};
  struct Case {
    PhysicalPosition at;
    std::optional<PhysicalSize> size;
    // A reference, so the monitor lists must outlive the table.
    const std::vector<MonitorArea>& monitors;
    bool applies;
  };
  // At x = 1856 an 800-pixel window covers 1920 - 1856 = 64 columns and passes; one pixel further
  // right leaves 63. At x = -736 its right edge is at 64. Row 1079 is the last on the screen, so a
  // top edge at 1080 is off it. On two monitors, x = -2016 puts the right edge at -1216, 64 pixels
  // into the left one.
  const Case cases[] = {
      {{1920 - 64, 10}, w800, one, true},
      {{1920 - 63, 10}, w800, one, false},
      {{64 - 800, 10}, w800, one, true},
      {{63 - 800, 10}, w800, one, false},
      {{100, 1079}, w800, one, true},
      {{100, 1080}, w800, one, false},
      {{100, -1}, w800, one, false},
      {{100, 10}, std::nullopt, one, false},
      {{-1280 - 736, 500}, w800, two, true},
      {{-1000, 1050}, w800, two, false},  // overlaps the left monitor, its top edge only beside it
      {{-1000, 1000}, w800, two, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(position_on_a_monitor(c.at, c.size, c.monitors), c.applies) << c.at.x << "," << c.at.y;
}

// Saves are written on the data-folder worker: waits until what was handed to it is done.
void settle() {
  // Relies on the worker running its tasks in posting order. Work still waiting in the app's queue
  // is not covered.
  std::promise<void> done;
  data_folder_worker().post([&] { done.set_value(); });
  done.get_future().wait();
}

TEST_F(WindowPlacement, RestoreAppliesSizePositionThenMaximizeAndShows) {
  store(placement({{300, 200}}, {{900, 600}}, true));
  FakeApp app;
  EXPECT_EQ(restore(app), "");
  EXPECT_EQ(app.window.actions(),
            (std::vector<std::string>{"set_inner_size 900x600", "monitors", "set_outer_position 300,200", "maximize",
                                      "show"}));
}

TEST_F(WindowPlacement, RestoreSkipsWhatCannotApply) {
  struct Case {
    Json stored;
    std::vector<std::string> actions;
  };
  // A zero width is not applied and the position falls with it, though the monitors are still
  // asked. x = 5000 lies beyond the 1920-pixel screen, so only the size is kept. Minimizing comes
  // after showing. The record without "minimized" is unreadable as a whole, so even its valid size
  // is ignored.
  const Case cases[] = {
      {placement({{300, 200}}, {{0, 600}}), {"monitors", "show"}},
      {placement({{300, 200}}, std::nullopt), {"monitors", "show"}},
      {placement({{5000, 200}}, {{900, 600}}), {"set_inner_size 900x600", "monitors", "show"}},
      {placement(std::nullopt, std::nullopt, false, true), {"show", "minimize"}},
      {Json{{"maximized", false}, {"size", {{"width", 900}, {"height", 600}}}}, {"show"}},
      {Json(), {"show"}},
  };
  for (const auto& c : cases) {
    store(c.stored);
    FakeApp app;
    EXPECT_EQ(restore(app), "") << c.stored;
    EXPECT_EQ(app.window.actions(), c.actions) << c.stored;
  }
}

TEST_F(WindowPlacement, RestoreFailuresWriteOneLineAndStillShowTheWindow) {
  store(placement({{300, 200}}, {{900, 600}}, true));
  FakeApp app;
  // The first failing step ends the restore: neither position nor maximize is tried, yet show
  // still runs.
  app.window.failing = "set_inner_size";
  EXPECT_EQ(restore(app), "Restauration de la fenêtre : set_inner_size 900x600 failed\n");
  EXPECT_EQ(app.window.actions(), (std::vector<std::string>{"set_inner_size 900x600", "show"}));

  // Unparseable JSON is reported, unlike the null or incomplete record above, which is skipped
  // silently.
  write_text(root / "installation.json", "{");
  FakeApp broken;
  const std::string err = restore(broken);
  EXPECT_EQ(err.rfind("Restauration des préférences de fenêtre : ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(broken.window.actions(), std::vector<std::string>{"show"});

  store(Json());
  FakeApp hidden;
  hidden.window.failing = "show";
  EXPECT_EQ(restore(hidden), "answer: show failed");
  FakeApp none;
  none.has_window = false;
  EXPECT_EQ(restore(none), "answer: Fenêtre introuvable.");
  ::setenv("UVO_DATA_DIR", "relative", 1);
  FakeApp unresolved;
  EXPECT_EQ(restore(unresolved), "answer: UVO_DATA_DIR must be an absolute path.");
  EXPECT_EQ(unresolved.window.actions(), std::vector<std::string>{"show"});
  EXPECT_FALSE(unresolved.window.handler) << "no saves without a data folder";
}

TEST_F(WindowPlacement, LiveStateKeepsTheNormalPlacementOfAMinimizedOrMaximizedWindow) {
  FakeWindow window;
  Preferences p;
  p.size = PhysicalSize{900, 600};
  p.position = PhysicalPosition{1, 2};
  window.minimized = true;
  // A size that must not replace the stored 900x600 while the window is minimized or maximized.
  window.size = {10, 10};
  ASSERT_TRUE(read_window_state(p, window));
  EXPECT_TRUE(p.minimized);
  EXPECT_EQ(p.size, (PhysicalSize{900, 600}));
  window.minimized = false;
  window.maximized = true;
  ASSERT_TRUE(read_window_state(p, window));
  EXPECT_TRUE(p.maximized && !p.minimized);
  EXPECT_EQ(p.position, (PhysicalPosition{1, 2}));
  window.maximized = false;
  // A zero width is not taken over either.
  window.size = {0, 10};
  ASSERT_TRUE(read_window_state(p, window));
  EXPECT_EQ(p.size, (PhysicalSize{900, 600}));
  window.size = {640, 480};
  window.has_position = false;  // as under Wayland
  ASSERT_TRUE(read_window_state(p, window));
  EXPECT_EQ(p.size, (PhysicalSize{640, 480}));
  // An unavailable position is cleared, not kept from before, and does not fail the read.
  EXPECT_FALSE(p.position);
  window.failing = "is_maximized";
  EXPECT_FALSE(read_window_state(p, window));
}

TEST_F(WindowPlacement, SavesWriteOnlyChangesAndRetryAfterAFailure) {
  // Equal to the fake window's own defaults, so the first close request finds no difference.
  store(placement({{10, 20}}, {{1180, 800}}));
  FakeApp app;
  ASSERT_EQ(restore(app), "");
  const auto before = fs::last_write_time(root / "installation.json");
  ASSERT_TRUE(app.window.handler);
  app.window.handler(WindowEvent::close_requested);
  settle();
  EXPECT_EQ(fs::last_write_time(root / "installation.json"), before) << "nothing changed, nothing written";

  app.window.position = {50, 60};
  // The first rename puts the installation lock in place; the second is the record's.
  platform::faults::arm(platform::faults::Action::fail, 2, static_cast<unsigned>(platform::faults::Step::rename));
  ::testing::internal::CaptureStderr();
  app.window.handler(WindowEvent::close_requested);
  settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Enregistrement de la fenêtre : failed to persist temporary file: Input/output error\n");
  platform::faults::disarm();
  // The failed save left the previous record whole.
  EXPECT_EQ(stored_window()["position"], Json({{"x", 10}, {"y", 20}}));
  // The window has not changed since the failed attempt, so this write shows that a failed save is
  // not remembered as done.
  app.window.handler(WindowEvent::close_requested);
  settle();
  EXPECT_EQ(stored_window(), placement({{50, 60}}, {{1180, 800}}));

  app.window.minimized = true;
  app.window.handler(WindowEvent::close_requested);
  settle();
  EXPECT_EQ(stored_window(), placement({{50, 60}}, {{1180, 800}}, false, true));
}

TEST_F(WindowPlacement, EventBurstsGiveAtMostOneQueuedSave) {
  FakeApp app;
  ASSERT_EQ(restore(app), "");
  const auto start = std::chrono::steady_clock::now();
  app.window.handler(WindowEvent::resized);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the loop now waits its 150 ms
  for (int i = 0; i < 20; ++i) app.window.handler(i % 2 ? WindowEvent::moved : WindowEvent::focus_lost);
  // The two-second limit turns a save that never comes into a failure instead of a hang.
  while (app.posted_count() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(145));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(app.posted_count(), 2u) << "one save for the first event, one for the burst queued meanwhile";
  // Moved after both saves were queued; finding 70,80 in the file shows that the window is read
  // when the posted function runs, not when the event arrives.
  app.window.position = {70, 80};
  app.run_posted();
  settle();
  EXPECT_EQ(stored_window()["position"], Json({{"x", 70}, {"y", 80}}));
  app.window.handler(WindowEvent::other);
  // Longer than the 150 ms wait, so a save caused by this event would have been posted by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(app.posted_count(), 0u);
}

}  // namespace
}  // namespace uvo
