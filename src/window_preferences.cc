/*
 * Restores the main window's placement at start-up and keeps the stored one current while the
 * window lives. The restore reads the `window` entry, applies it, shows the window and takes what
 * it then sees as the baseline. Window events fill a one-slot channel; a thread of its own empties
 * it, pauses, and posts a save to the main thread, which reads the window and hands the write to
 * the data-folder worker. The saver's mutex covers the last written placement and the poisoned
 * flag. Dropping the event hook closes the channel, which ends the thread.
 */
#include "window_preferences.hh"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <limits>
#include <thread>

#include "account_storage/installation.hh"
#include "installation_lock.hh"
#include "platform/trace.hh"
#include "runtime/task_pool.hh"
#include "runtime/thread.hh"
#include "storage/data_root.hh"

namespace uvo {
namespace {

constexpr auto save_delay = std::chrono::milliseconds(150);
constexpr std::int64_t minimum_overlap = 64;

void report(const char* label, const std::string& text) { std::cerr << label << text << std::endl; }

// The unsigned case comes first because is_number_integer is true for unsigned values too:
// 18446744073709551615 read as a signed 64-bit number would become -1 and pass the range check. A
// float, even 10.0, gives none.
std::optional<std::int32_t> as_i32(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

// A negative number is held as signed, so -1 is refused by the kind test alone, before any
// conversion could wrap it.
std::optional<std::uint32_t> as_u32(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Reads an optional {a, b} pair; false when present but unreadable.
template <class T, class Convert>
bool read_pair(const Json* v, const char* a, const char* b, Convert convert, std::optional<T>& out) {
  out.reset();
  // A missing key and an explicit null both count as read and leave the pair empty.
  if (v == nullptr || v->is_null()) return true;
  // The keys are looked for first because operator[] on a const object with an absent key is
  // undefined.
  if (!v->is_object() || !v->contains(a) || !v->contains(b)) return false;
  auto first = convert((*v)[a]);
  auto second = convert((*v)[b]);
  if (!first || !second) return false;
  out = T{*first, *second};
  return true;
}

// The notification channel from the window's event hook to the waiting loop: one slot.
class ChangeChannel {
 public:
  // Never waits; false when the slot is taken or the channel is closed.
  bool try_send() {
    std::lock_guard lock(mutex_);
    // Nothing is lost by refusing while one is pending: the save it leads to reads the window
    // afresh.
    if (closed_ || pending_) return false;
    pending_ = true;
    wake_.notify_one();
    return true;
  }
  // Waits for a notification; false once the channel is closed.
  bool receive() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return pending_ || closed_; });
    // Closing wins over a notification still in the slot, which is then dropped.
    if (closed_) return false;
    pending_ = false;
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }
  // Runs fn unless the channel is closed, with the closing held off meanwhile.
  template <class Fn>
  bool while_open(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Runs with the mutex held, and that mutex is not recursive: calling back into this channel
    // from fn would deadlock.
    fn();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool closed_ = false;
};

// The hook's end of the channel; the channel closes when the hook is dropped with the window.
class ChangeSender {
 public:
  explicit ChangeSender(std::shared_ptr<ChangeChannel> channel) : channel_(std::move(channel)) {}
  ChangeSender(const ChangeSender&) = delete;
  ChangeSender(ChangeSender&&) = default;
  ~ChangeSender() {
    // A moved-from sender has no channel left, so only the one that holds it closes it.
    if (channel_) channel_->close();
  }
  void notify() const { channel_->try_send(); }

 private:
  std::shared_ptr<ChangeChannel> channel_;
};

// The thread running this loop is detached and holds `app` by reference, so `app` has to outlive
// the loop.
void window_preferences_task(const std::shared_ptr<ChangeChannel>& channel,
                             const std::shared_ptr<WindowPreferencesSaver>& saver, AppHandle& app) {
  while (channel->receive()) {
    // The slot is already empty during this pause, so an event arriving now fills it again and
    // brings another round: the end of a long drag is still saved.
    std::this_thread::sleep_for(save_delay);
    // Posting under the channel's lock: once the window is gone nothing more reaches the shell.
    const bool open = channel->while_open([&] {
      app.post_to_main([saver, &app] {
        // The window is looked up when the posted task runs, as it may have gone since the
        // posting.
        if (MainWindow* window = app.main_window()) save_window_preferences(saver, *window);
      });
    });
    if (!open) return;
  }
}

void on_main_window_event(WindowEvent event, const ChangeSender& sender,
                          const std::shared_ptr<WindowPreferencesSaver>& saver, MainWindow& window) {
  switch (event) {
    case WindowEvent::moved:
    case WindowEvent::resized:
    case WindowEvent::focus_gained:
    case WindowEvent::focus_lost: sender.notify(); break;
    // Does not go through the channel: once the hook is dropped, a notification still waiting for
    // its round is lost.
    case WindowEvent::close_requested: save_window_preferences(saver, window); break;
    case WindowEvent::other: break;
  }
}

// Steps 4 to 6 of the restore; the first failure ends them.
Result<void> apply_placement(const Preferences& stored, MainWindow& window) {
  // A size with a zero side is passed over, and the window keeps the size it has.
  if (stored.size && stored.size->width != 0 && stored.size->height != 0) UVO_TRY(window.set_inner_size(*stored.size));
  if (stored.position) {
    auto monitors = window.monitors();
    if (!monitors) return std::move(monitors).take_error();
    // A position that fits no monitor is no failure: the window stays where it is and may still be
    // maximized.
    const bool fits = position_on_a_monitor(*stored.position, stored.size, *monitors);
    trace_event("window-placement", fits ? "position applied" : "position skipped");
    if (fits) UVO_TRY(window.set_outer_position(*stored.position));
  }
  if (stored.maximized) UVO_TRY(window.maximize());
  return {};
}

}  // namespace

std::optional<Preferences> preferences_from_json(const Json& value) {
  const Json *position = nullptr, *size = nullptr, *maximized = nullptr, *minimized = nullptr;
  if (value.is_object()) {
    auto field = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    position = field("position");
    size = field("size");
    maximized = field("maximized");
    minimized = field("minimized");
  } else if (value.is_array() && value.size() == 4) {
    position = &value[0];
    size = &value[1];
    maximized = &value[2];
    minimized = &value[3];
  } else {
    return std::nullopt;
  }
  if (maximized == nullptr || minimized == nullptr || !maximized->is_boolean() || !minimized->is_boolean())
    return std::nullopt;
  Preferences p;
  p.maximized = maximized->get<bool>();
  p.minimized = minimized->get<bool>();
  // One bad pair discards the whole entry: with {"x": 1.5, "y": 0} as position, the size and both
  // flags are dropped too.
  if (!read_pair<PhysicalPosition>(position, "x", "y", as_i32, p.position)) return std::nullopt;
  if (!read_pair<PhysicalSize>(size, "width", "height", as_u32, p.size)) return std::nullopt;
  return p;
}

Json preferences_to_json(const Preferences& p) {
  return Json{{"position", p.position ? Json{{"x", p.position->x}, {"y", p.position->y}} : Json()},
              {"size", p.size ? Json{{"width", p.size->width}, {"height", p.size->height}} : Json()},
              {"maximized", p.maximized},
              {"minimized", p.minimized}};
}

bool position_on_a_monitor(PhysicalPosition position, std::optional<PhysicalSize> size,
                           const std::vector<MonitorArea>& monitors) {
  const std::int64_t width = size ? size->width : 0;
  for (const auto& m : monitors) {
    // Differences are taken in 64 bits, as two 32-bit coordinates can lie further apart than 32
    // bits hold. On a monitor at 0 that is 1920 wide, a window 800 wide at x 1900 overlaps by 1920
    // - 1900 = 20 and is refused; at x -700 it overlaps by 100 - 0 and is accepted.
    const std::int64_t left = std::int64_t{position.x} - m.position.x;
    const std::int64_t overlap = std::min<std::int64_t>(m.size.width, left + width) - std::max<std::int64_t>(0, left);
    const bool top_on_monitor =
        m.position.y <= position.y && std::int64_t{position.y} < std::int64_t{m.position.y} + m.size.height;
    if (overlap >= minimum_overlap && top_on_monitor) return true;
  }
  return false;
}

Result<Json> load_window_entry(const std::filesystem::path& root) {
  auto guard = lock_data_folder(root);
  if (!guard) return std::move(guard).take_error();
  auto settings = load_installation_settings(root);
  if (!settings) return std::move(settings).take_error();
  auto it = settings->find("window");
  return it == settings->end() ? Json() : *it;
}

// The guard is held from the read to the write, so the other entries of the record are written
// back as they are and no other holder's change falls in between.
Result<void> store_window_entry(const std::filesystem::path& root, const Json& value) {
  auto guard = lock_data_folder(root);
  if (!guard) return std::move(guard).take_error();
  auto settings = load_installation_settings(root);
  if (!settings) return std::move(settings).take_error();
  (*settings)["window"] = value;
  return store_installation_settings(root, *settings);
}

// On a failure the record may already be partly refreshed, so it is for the caller to discard it,
// as save_window_preferences does with its copy.
Result<void> read_window_state(Preferences& p, MainWindow& window) {
  auto minimized = window.is_minimized();
  if (!minimized) return std::move(minimized).take_error();
  p.minimized = *minimized;
  if (p.minimized) return {};
  auto maximized = window.is_maximized();
  if (!maximized) return std::move(maximized).take_error();
  p.maximized = *maximized;
  if (p.maximized) return {};
  auto size = window.inner_size();
  if (!size) return std::move(size).take_error();
  // With a zero side neither size nor position is taken over, and both keep their former values.
  if (size->width != 0 && size->height != 0) {
    p.size = *size;
    auto position = window.outer_position();
    // A position that cannot be read becomes none, so the new size is not paired with an old
    // position.
    p.position = position ? std::optional(*position) : std::nullopt;
  }
  return {};
}

void save_window_preferences(const std::shared_ptr<WindowPreferencesSaver>& saver, MainWindow& window) {
  Preferences current;
  {
    std::lock_guard lock(saver->mutex_);
    if (saver->poisoned_) return;
    current = saver->saved_;
  }
  if (!read_window_state(current, window)) return;
  data_folder_worker().post([saver, current] {
    std::lock_guard lock(saver->mutex_);
    // Compared when the task runs, not when it was posted: of two queued saves with the same
    // placement, the second finds it written and stops.
    if (saver->poisoned_ || current == saver->saved_) return;
    // Tells an exception from a normal return by the count of uncaught exceptions having grown. It
    // is declared after the lock, so it is destroyed first and sets the flag while the mutex is
    // still held.
    struct PoisonOnFault {
      WindowPreferencesSaver& saver;
      int uncaught = std::uncaught_exceptions();
      ~PoisonOnFault() {
        if (std::uncaught_exceptions() > uncaught) saver.poisoned_ = true;
      }
    } poison_on_fault{*saver};
    const Json value = preferences_to_json(current);
    auto stored = store_window_entry(saver->root_, value);
    if (!stored) {
      report("Enregistrement de la fenêtre : ", stored.error());
      return;
    }
    // Set only after the write succeeded; after a failed one the old value still differs, which is
    // what makes the next save try again.
    saver->saved_ = current;
    trace_event("window-placement", "saved " + value.dump());
  });
}

Result<void> restore_window_preferences(AppHandle& app) {
  MainWindow* window = app.main_window();
  if (window == nullptr) return error("Fenêtre introuvable.");
  auto root = resolve_data_root();
  if (!root) {
    // The window is still hidden at this point, so it is shown before the error goes back.
    UVO_TRY(window->show());
    return std::move(root).take_error();
  }

  Preferences stored;
  auto entry = load_window_entry(*root);
  // A failed read, a null entry and an unreadable one all leave `stored` at its defaults, with
  // which apply_placement changes nothing.
  if (!entry) report("Restauration des préférences de fenêtre : ", entry.error());
  else if (auto read = preferences_from_json(*entry)) stored = *read;

  if (auto applied = apply_placement(stored, *window); !applied)
    report("Restauration de la fenêtre : ", applied.error());
  UVO_TRY(window->show());
  if (stored.minimized) UVO_TRY(window->minimize());

  // Starts from the stored values so that a minimized or maximized window keeps its normal size
  // and position, then takes what the window shows. The placement it merely opened with thus
  // counts as saved and is not written again.
  Preferences baseline = stored;
  UVO_TRY(read_window_state(baseline, *window));
  auto saver = std::make_shared<WindowPreferencesSaver>(*root, baseline);
  auto channel = std::make_shared<ChangeChannel>();
  // The waiting loop sleeps between notifications, so it has a thread of its own instead of
  // holding one of the runtime's workers.
  spawn_thread("uvo-placement", [channel, saver, &app] { window_preferences_task(channel, saver, app); }).detach();
  // Shared, so that copies of the hook hold one sender and the channel closes only when the last
  // of them is gone.
  auto sender = std::make_shared<ChangeSender>(channel);
  window->on_event([sender, saver, window](WindowEvent event) { on_main_window_event(event, *sender, saver, *window); });
  trace_event("window-placement", "restored " + preferences_to_json(baseline).dump());
  return {};
}

}  // namespace uvo
