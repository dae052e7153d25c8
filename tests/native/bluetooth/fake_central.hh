/*
 * Implements the central, adapter and peripheral interfaces over plain structs that a test fills
 * in and inspects. adapters() hands out adapter objects by index, and these hand out peripheral
 * objects by id; both look up their struct in FakeCentral when called. Calls answer with a
 * completed Pending or, where a hang is scripted, with one that has no result. Events and
 * notifications flow the other way: a subscribing call stores its Channel in the struct, and push,
 * notify and the calls that end a stream find it there.
 */
#pragma once

// A scriptable central for the listener and GATT tests, plus an application handle that records
// what the Bluetooth side emits. All their state is guarded by the runtime's mutex, so tests can
// wait on it with the runtime's own waits.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bluetooth/native/central.hh"
#include "platform/app.hh"

namespace uvo::bluetooth::testing {

struct Emitted {
  Instant at;
  std::string event;
  std::string payload;
};

class RecordingApp final : public AppHandle {
 public:
  explicit RecordingApp(Runtime& rt) : rt_(rt) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(rt_.mutex());
    // The payload has to be a JSON string, since get<std::string>() throws on other types.
    emitted.push_back({rt_.now(), std::string(event), payload.get<std::string>()});
    rt_.notify_locked();
  }
  // Runs fn at once on the calling thread; there is no main loop to post to.
  void post_to_main(std::function<void()> fn) override { fn(); }
  MainWindow* main_window() override { return nullptr; }

  // Guarded by the runtime's mutex.
  std::vector<Emitted> emitted;

  // Takes no lock, so that it can be used inside a wait predicate, where the mutex is already
  // held.
  std::vector<std::string> payloads_locked(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : emitted)
      if (e.event == event) out.push_back(e.payload);
    return out;
  }

 private:
  Runtime& rt_;
};

// An unset error means the call succeeds. A set one is the text it fails with, and it stays in
// force until the test clears it.
struct FakeAdapterState {
  AdapterState state = AdapterState::powered_on;
  std::optional<std::string> state_error;
  std::optional<std::string> events_error;
  std::optional<std::string> scan_error;
  // The latest subscription, empty before the first. A further successful events() call replaces
  // it, and push() then reaches the new channel alone.
  std::optional<Channel<CentralEvent>> stream;
  std::vector<Instant> state_queries;
  int scans_started = 0;
  int scans_stopped = 0;
};

// In the cases hangs and fails the attempt is recorded but connected is not set. A hanging connect
// gives a Pending that nothing here completes.
enum class Connect { succeeds, hangs, fails };

struct FakePeripheralState {
  PeripheralProperties properties;
  bool has_properties = true;  // else events carry the address alone
  int failing_lookups = 0;     // the next lookups that fail
  bool lookup_hangs = false;
  Connect connect = Connect::succeeds;
  std::vector<Characteristic> characteristics;
  bool connected = false;
  std::optional<Channel<Notification>> notifications;
  // Attempts are noted with their time whatever their outcome, so a test can measure the delay
  // between retries.
  std::vector<Instant> connects;
  std::vector<Instant> disconnects;
  std::vector<Instant> connection_checks;
  int subscriptions = 0;
};

// Notifying is the default; pass other property bits to script a characteristic that offers
// something else. The key is fixed, so two of these on one peripheral would share it.
inline Characteristic weight_measurement(std::uint8_t properties = notify_property) {
  return {"c1", weight_measurement_characteristic, weight_scale_service, properties};
}

class FakeCentral final : public Central {
 public:
  explicit FakeCentral(Runtime& rt) : rt_(rt) {}

  // Guarded by the runtime's mutex.
  std::vector<FakeAdapterState> adapters_state;
  std::map<std::string, FakePeripheralState> peripherals;  // by address
  std::optional<std::string> listing_error;
  int listing_faults = 0;  // listings that throw, as a faulty library would
  // Counts the listings that fail or throw as well.
  int listings = 0;

  Runtime& runtime() { return rt_; }

  // Adds a peripheral; answers its id.
  PeripheralId add(const std::string& address, PeripheralProperties properties) {
    std::lock_guard lock(rt_.mutex());
    properties.address = address;
    // Adding a known address again replaces its properties and keeps the rest of its state, such
    // as recorded connects and characteristics.
    peripherals[address].properties = std::move(properties);
    return {address, address};
  }

  // Sends an event on the subscribed stream of adapter `index`. An event about a peripheral
  // carries its properties as added; one about a peripheral never added is not sent, as a
  // library reports only peripherals it knows.
  void push(CentralEvent event, std::size_t index = 0) {
    // Copied out under the mutex and used after its release. The copy refers to the same stream
    // the subscriber holds.
    std::optional<Channel<CentralEvent>> stream;
    bool known = true;
    {
      std::lock_guard lock(rt_.mutex());
      stream = adapters_state.at(index).stream;
      std::visit(
          [&](auto& e) {
            // Event types without a properties member go through unchanged and count as known.
            if constexpr (requires { e.properties; }) {
              auto it = peripherals.find(e.id.address);
              known = it != peripherals.end();
              if (!known) return;
              if (it->second.has_properties) e.properties = it->second.properties;
              // Set in both cases. With has_properties false the event otherwise keeps whatever
              // properties the test put into it.
              e.properties.address = e.id.address;
            }
          },
          event);
    }
    // An event pushed before anyone has subscribed is dropped silently.
    if (stream && known) stream->push(std::move(event));
  }

  void end_stream(std::size_t index = 0) {
    std::optional<Channel<CentralEvent>> stream;
    {
      std::lock_guard lock(rt_.mutex());
      // The closed channel stays stored, so later pushes still go to it until events() is called
      // again.
      stream = adapters_state.at(index).stream;
    }
    if (stream) stream->close();
  }

  void notify(const std::string& address, Notification n) {
    std::optional<Channel<Notification>> stream;
    {
      std::lock_guard lock(rt_.mutex());
      // Throws for an address never added. Before notifications() has been called there is no
      // channel, and the notification is dropped.
      stream = peripherals.at(address).notifications;
    }
    if (stream) stream->push(std::move(n));
  }

  // The scale ends its notification stream.
  void notifications_end(const std::string& address) {
    // Closing the stream leaves connected as it is, so is_connected() can still answer true
    // afterwards.
    std::optional<Channel<Notification>> stream;
    {
      std::lock_guard lock(rt_.mutex());
      stream = peripherals.at(address).notifications;
    }
    if (stream) stream->close();
  }

  Pending<std::vector<std::shared_ptr<Adapter>>> adapters() override;

 private:
  Runtime& rt_;
};

namespace detail {

// Keeps nothing but the id and the central, so several objects made for one address share the same
// scripted state.
class FakePeripheral final : public Peripheral {
 public:
  FakePeripheral(FakeCentral& c, PeripheralId id) : c_(c), id_(std::move(id)) {}
  const PeripheralId& id() const override { return id_; }
  std::string address() const override { return id_.address; }

  Pending<void> connect() override {
    Runtime& rt = c_.runtime();
    std::unique_lock lock(rt.mutex());
    auto& p = c_.peripherals.at(id_.address);
    p.connects.push_back(rt.now());
    // Copied under the lock because the choice is made after unlocking, when the test may already
    // have changed the struct.
    const Connect how = p.connect;
    if (how == Connect::succeeds) p.connected = true;
    rt.notify_locked();
    lock.unlock();
    if (how == Connect::hangs) return Pending<void>(rt);
    if (how == Connect::fails) return Pending<void>::completed(rt, error("connection refused"));
    return Pending<void>::completed(rt, Result<void>());
  }

  // Has nothing to do here: characteristics() answers from the struct without checking that this
  // or connect() came first.
  Pending<void> discover_services() override { return Pending<void>::completed(c_.runtime(), Result<void>()); }

  Pending<std::vector<Characteristic>> characteristics() override {
    Runtime& rt = c_.runtime();
    std::unique_lock lock(rt.mutex());
    auto list = c_.peripherals.at(id_.address).characteristics;
    lock.unlock();
    return Pending<std::vector<Characteristic>>::completed(rt, std::move(list));
  }

  Pending<Channel<Notification>> notifications() override {
    Runtime& rt = c_.runtime();
    Channel<Notification> channel(rt);
    {
      std::lock_guard lock(rt.mutex());
      // Stored before the answer is given, so notify() works as soon as the caller has its
      // channel, even ahead of subscribe().
      c_.peripherals.at(id_.address).notifications = channel;
      rt.notify_locked();
    }
    return Pending<Channel<Notification>>::completed(rt, channel);
  }

  Pending<void> subscribe(const Characteristic&) override {
    Runtime& rt = c_.runtime();
    {
      std::lock_guard lock(rt.mutex());
      // The call is counted, and which characteristic was asked for is not looked at.
      ++c_.peripherals.at(id_.address).subscriptions;
      rt.notify_locked();
    }
    return Pending<void>::completed(rt, Result<void>());
  }

  Pending<bool> is_connected() override {
    Runtime& rt = c_.runtime();
    std::unique_lock lock(rt.mutex());
    auto& p = c_.peripherals.at(id_.address);
    p.connection_checks.push_back(rt.now());
    // Apart from connect() and disconnect(), the test itself may change this flag; clearing it
    // plays a lost link.
    const bool connected = p.connected;
    rt.notify_locked();
    lock.unlock();
    return Pending<bool>::completed(rt, connected);
  }

  Pending<void> disconnect() override {
    Runtime& rt = c_.runtime();
    {
      std::lock_guard lock(rt.mutex());
      auto& p = c_.peripherals.at(id_.address);
      // Recorded even when the peripheral was not connected.
      p.disconnects.push_back(rt.now());
      p.connected = false;
      rt.notify_locked();
    }
    return Pending<void>::completed(rt, Result<void>());
  }

 private:
  FakeCentral& c_;
  PeripheralId id_;
};

class FakeAdapter final : public Adapter {
 public:
  FakeAdapter(FakeCentral& c, std::size_t index) : c_(c), index_(index) {}

  Pending<AdapterState> state() override {
    Runtime& rt = c_.runtime();
    std::unique_lock lock(rt.mutex());
    auto& a = c_.adapters_state.at(index_);
    // Noted before the error is looked at, so failing queries are recorded too.
    a.state_queries.push_back(rt.now());
    rt.notify_locked();
    auto failure = a.state_error;
    auto state = a.state;
    lock.unlock();
    if (failure) return Pending<AdapterState>::completed(rt, error(*failure));
    return Pending<AdapterState>::completed(rt, state);
  }

  Pending<Channel<CentralEvent>> events() override {
    Runtime& rt = c_.runtime();
    Channel<CentralEvent> channel(rt);
    std::unique_lock lock(rt.mutex());
    auto& a = c_.adapters_state.at(index_);
    auto failure = a.events_error;
    // A failed subscription leaves an earlier stream in place, and the new channel is simply
    // discarded.
    if (!failure) a.stream = channel;
    rt.notify_locked();
    lock.unlock();
    if (failure) return Pending<Channel<CentralEvent>>::completed(rt, error(*failure));
    return Pending<Channel<CentralEvent>>::completed(rt, channel);
  }

  Pending<void> start_scan() override {
    Runtime& rt = c_.runtime();
    std::unique_lock lock(rt.mutex());
    auto& a = c_.adapters_state.at(index_);
    // Counts failed starts too, so this can be higher than the number of scans that ran.
    ++a.scans_started;
    auto failure = a.scan_error;
    lock.unlock();
    if (failure) return Pending<void>::completed(rt, error(*failure));
    return Pending<void>::completed(rt, Result<void>());
  }

  Pending<void> stop_scan() override {
    Runtime& rt = c_.runtime();
    {
      std::lock_guard lock(rt.mutex());
      ++c_.adapters_state.at(index_).scans_stopped;
      rt.notify_locked();
    }
    return Pending<void>::completed(rt, Result<void>());
  }

  Pending<std::shared_ptr<Peripheral>> peripheral(const PeripheralId& id) override {
    Runtime& rt = c_.runtime();
    std::unique_lock lock(rt.mutex());
    auto it = c_.peripherals.find(id.address);
    if (it == c_.peripherals.end()) {
      lock.unlock();
      return Pending<std::shared_ptr<Peripheral>>::completed(rt, error("unknown peripheral"));
    }
    // Checked ahead of the failure count, so failing_lookups is not used up while lookups hang.
    if (it->second.lookup_hangs) return Pending<std::shared_ptr<Peripheral>>(rt);
    if (it->second.failing_lookups > 0) {
      // With a count of 2, the first two lookups fail and the third succeeds.
      --it->second.failing_lookups;
      lock.unlock();
      return Pending<std::shared_ptr<Peripheral>>::completed(rt, error("lookup failed"));
    }
    lock.unlock();
    return Pending<std::shared_ptr<Peripheral>>::completed(
        rt, std::shared_ptr<Peripheral>(std::make_shared<FakePeripheral>(c_, id)));
  }

 private:
  FakeCentral& c_;
  std::size_t index_;
};

}  // namespace detail

// Defined after the class because it creates FakeAdapter objects, whose own methods need the
// complete FakeCentral. Each listing makes new adapter objects, numbered by their place in
// adapters_state.
inline Pending<std::vector<std::shared_ptr<Adapter>>> FakeCentral::adapters() {
  std::unique_lock lock(rt_.mutex());
  ++listings;
  rt_.notify_locked();
  auto failure = listing_error;
  // Taken under the lock; an adapter added after this point shows up in the next listing.
  const std::size_t n = adapters_state.size();
  const bool fault = listing_faults > 0;
  // Each throw uses up one fault, and a fault takes precedence over listing_error. The throw
  // itself waits until the mutex is released.
  if (fault) --listing_faults;
  lock.unlock();
  if (fault) throw std::logic_error("adapter listing broke");
  if (failure) return Pending<std::vector<std::shared_ptr<Adapter>>>::completed(rt_, error(*failure));
  std::vector<std::shared_ptr<Adapter>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<detail::FakeAdapter>(*this, i));
  return Pending<std::vector<std::shared_ptr<Adapter>>>::completed(rt_, std::move(out));
}

}  // namespace uvo::bluetooth::testing
