/*
 * Plays a scripted Bluetooth world through the Central, Adapter and Peripheral interfaces.
 * ReplayCentral hands out thin adapter and peripheral objects that share one ReplayStage, which
 * holds the state and the open streams. The first event subscription starts a thread that walks
 * the script, updating that state and pushing events; connecting and subscribing to a peripheral
 * start further threads. Those threads and the handed-out objects hold the stage by shared
 * pointer, so it lives as long as any of them needs it.
 */
#include "bluetooth/replay/replay_central.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace uvo::bluetooth {

// The state of the played world, shared by the central and the objects it hands out.
class ReplayStage : public std::enable_shared_from_this<ReplayStage> {
 public:
  ReplayStage(Runtime& runtime, Result<ReplayScript> script) : runtime_(runtime), script_(std::move(script)) {
    // A script that failed to load leaves an empty stage; ReplayCentral::adapters() passes the
    // error on.
    if (!script_) return;
    for (const auto& a : script_->adapters) adapter_states_[a.name] = a.state;
    // The lines before the first pause or event are the starting state.
    while (next_step_ < script_->steps.size()) {
      const ReplayStep& step = script_->steps[next_step_];
      // next_step_ stays on the first wait or event, where play() begins. With steps properties,
      // GATT, wait, properties, the first two are applied here and next_step_ ends at 2.
      if (std::holds_alternative<ReplayWait>(step) || std::holds_alternative<ReplayEvent>(step)) break;
      apply(step);
      ++next_step_;
    }
  }

  Runtime& runtime() { return runtime_; }
  const Result<ReplayScript>& script() const { return script_; }

  AdapterState adapter_state(const std::string& name) {
    std::lock_guard lock(mutex_);
    // A name not in the map is added with the enum's zero value, AdapterState::unknown.
    return adapter_states_[name];
  }

  Channel<CentralEvent> subscribe(const std::string& adapter) {
    Channel<CentralEvent> channel(runtime_);
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      // A new subscription means the earlier listening session has ended.
      std::erase_if(streams_, [&](const auto& s) { return s.first == adapter; });
      streams_.emplace_back(adapter, channel);
      // playing_ is never reset, so the script runs once however many listening sessions come and
      // go. A later subscriber gets the events still to come and no repeats. The stream is added
      // under the same lock, before the thread starts, so the first event finds it.
      start = !playing_;
      playing_ = true;
    }
    if (start) {
      auto self = shared_from_this();
      runtime_.spawn("uvo-ble-replay", [self] { self->play(); });
    }
    return channel;
  }

  bool knows(const std::string& address) {
    std::lock_guard lock(mutex_);
    return peripherals_.contains(address);
  }

  // --- GATT ------------------------------------------------------------------------------------

  Pending<void> connect(const std::string& address) {
    Pending<void> pending(runtime_);
    std::unique_lock lock(mutex_);
    // A peripheral accepts a connection only once a GATT step has described it; advertising data
    // alone is not enough.
    auto it = gatt_.find(address);
    if (it == gatt_.end()) {
      pending.complete(error("the peripheral accepts no connection"));
      return pending;
    }
    // Copied because the delay is read after the lock is released, when play() may be replacing
    // the behaviour.
    const ReplayGatt g = it->second.behaviour;
    // The answer is never completed, so the caller waits until its own limit passes or its task is
    // aborted.
    if (g.connect_hangs) return pending;
    if (g.connect_error) {
      pending.complete(error(*g.connect_error));
      return pending;
    }
    lock.unlock();
    auto self = shared_from_this();
    runtime_.spawn("uvo-ble-replay", [self, address, pending, after = g.connect_after] {
      self->runtime_.sleep_for(after);
      {
        std::lock_guard l(self->mutex_);
        // Set before the answer is completed, so a caller that sees success passes
        // require_connected at once.
        self->gatt_[address].connected = true;
      }
      pending.complete({});
    });
    return pending;
  }

  Result<void> require_connected(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = gatt_.find(address);
    if (it == gatt_.end() || !it->second.connected) return error("not connected");
    return {};
  }

  Result<std::vector<Characteristic>> characteristics(const std::string& address) {
    // This check comes before the lock because it takes the same non-recursive mutex itself.
    UVO_TRY(require_connected(address));
    std::lock_guard lock(mutex_);
    return gatt_[address].behaviour.characteristics;
  }

  Channel<Notification> notifications(const std::string& address) {
    Channel<Notification> channel(runtime_);
    std::lock_guard lock(mutex_);
    // Copies of a channel share their state, so what the stage pushes into its copy reaches the
    // caller's.
    gatt_[address].streams.push_back(channel);
    return channel;
  }

  Result<void> subscribe_characteristic(const std::string& address) {
    UVO_TRY(require_connected(address));
    auto self = shared_from_this();
    // Each subscription plays the scripted values from the start, into whatever streams are open
    // at the time. A stream has to be opened beforehand to be sure of the first value.
    runtime_.spawn("uvo-ble-replay", [self, address] { self->notify(address); });
    return {};
  }

  bool connected(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = gatt_.find(address);
    return it != gatt_.end() && it->second.connected;
  }

  void disconnect(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = gatt_.find(address);
    if (it == gatt_.end()) return;
    // notify() looks at this flag after each pause and stops when it is false. Readers still get
    // the values already queued before their stream reports its end.
    it->second.connected = false;
    for (auto& s : it->second.streams) s.close();
    it->second.streams.clear();
  }

 private:
  // The behaviour comes from the script, while connected and streams are live state. A later GATT
  // step replaces the behaviour alone and leaves an open connection as it is.
  struct Gatt {
    ReplayGatt behaviour;
    bool connected = false;
    std::vector<Channel<Notification>> streams;
  };

  // Waits and events do nothing here; the constructor stops at them and play() handles them
  // itself.
  void apply(const ReplayStep& step) {
    if (const auto* p = std::get_if<ReplayProperties>(&step)) {
      merge(*p);
    } else if (const auto* g = std::get_if<ReplayGatt>(&step)) {
      gatt_[g->address].behaviour = *g;
    }
  }

  // Caller holds mutex_ (or runs before anyone else can see the stage).
  void merge(const ReplayProperties& p) {
    // Merging only adds or overwrites. Fields missing from the step keep their old values, map
    // entries are replaced key by key, and services are appended without duplicates: known {181D}
    // merged with {181D, 181B} gives {181D, 181B}.
    PeripheralProperties& known = peripherals_[p.address];
    known.address = p.address;
    if (p.name) known.local_name = *p.name;
    if (p.rssi) known.rssi = *p.rssi;
    for (const auto& [id, bytes] : p.manufacturer_data) known.manufacturer_data[id] = bytes;
    for (const auto& [uuid, bytes] : p.service_data) known.service_data[uuid] = bytes;
    if (p.services)
      for (const Uuid& u : *p.services)
        if (std::find(known.services.begin(), known.services.end(), u) == known.services.end()) known.services.push_back(u);
  }

  // A null only_adapter sends the event to the streams of all adapters.
  void push_all(const CentralEvent& event, const std::string* only_adapter = nullptr) {
    for (auto& [adapter, channel] : streams_)
      if (only_adapter == nullptr || adapter == *only_adapter) channel.push(event);
  }

  void play() {
    const auto& steps = script_->steps;
    // Reaching the end of the script leaves the streams open, so listeners see silence and not an
    // end.
    for (std::size_t i = next_step_; i < steps.size(); ++i) {
      if (const auto* w = std::get_if<ReplayWait>(&steps[i])) {
        // The pause is slept without mutex_, so adapters and peripherals can still be used
        // meanwhile.
        runtime_.sleep_for(w->duration);
        std::lock_guard lock(runtime_.mutex());
        // Closing the runtime cuts the sleep short. Without this check the rest of the script
        // would play without its pauses.
        if (runtime_.closed_locked()) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      if (const auto* e = std::get_if<ReplayEvent>(&steps[i])) {
        play_event(*e);
      } else {
        apply(steps[i]);
      }
    }
  }

  void play_event(const ReplayEvent& e) {
    // Ends the streams of all adapters, but the script goes on. Steps played before the next
    // subscription still change the state, while their events reach nobody.
    if (e.kind == "streamEnd") {
      for (auto& [adapter, channel] : streams_) channel.close();
      streams_.clear();
      return;
    }
    if (e.kind == "adapterState") {
      // Stored before the event is pushed, so a listener that reacts by asking for the state gets
      // the new one.
      adapter_states_[e.adapter] = e.state;
      return push_all(AdapterStateChanged{e.state}, &e.adapter);
    }
    // Key and address are the same string here, which is why PlayedAdapter::peripheral can look up
    // a key among peripherals stored by address.
    const PeripheralId id{e.data.address, e.data.address};
    if (e.kind == "discovered" || e.kind == "updated") {
      // Like a library, the stage reports only peripherals it has heard of.
      auto it = peripherals_.find(id.address);
      if (it == peripherals_.end()) return;
      if (e.kind == "discovered") return push_all(PeripheralDiscovered{id, it->second});
      return push_all(PeripheralUpdated{id, it->second});
    }
    // Merged first so that the properties sent along include the event's own data. If company 1
    // was known and the event brings company 2, its data holds 2 alone and its properties hold
    // both.
    merge(e.data);
    const PeripheralProperties& known = peripherals_[id.address];
    if (e.kind == "manufacturerData") return push_all(ManufacturerDataAdvertised{id, e.data.manufacturer_data, known});
    if (e.kind == "serviceData") return push_all(ServiceDataAdvertised{id, e.data.service_data, known});
    if (e.kind == "services")
      return push_all(ServicesAdvertised{id, e.data.services.value_or(std::vector<Uuid>{}), known});
  }

  void notify(const std::string& address) {
    ReplayGatt behaviour;
    {
      std::lock_guard lock(mutex_);
      // A copy, so a GATT step played during the pauses does not alter the list being walked.
      behaviour = gatt_[address].behaviour;
    }
    for (const auto& n : behaviour.notifications) {
      // Each delay counts from the previous value: delays of 1 s and 2 s give values at about 1 s
      // and 3 s.
      runtime_.sleep_for(n.after);
      std::lock_guard lock(mutex_);
      Gatt& g = gatt_[address];
      if (!g.connected) return;
      for (auto& s : g.streams) s.push(Notification{n.uuid, n.value});
    }
    std::lock_guard lock(mutex_);
    Gatt& g = gatt_[address];
    // With stay, the connection and its streams remain open and silent. With disconnect, the
    // peripheral also reports itself as not connected. Any other choice ends the streams while
    // connected stays true.
    if (behaviour.then == ReplayGatt::Then::stay) return;
    if (behaviour.then == ReplayGatt::Then::disconnect) g.connected = false;
    for (auto& s : g.streams) s.close();
    g.streams.clear();
  }

  Runtime& runtime_;
  Result<ReplayScript> script_;
  std::size_t next_step_ = 0;
  // Guards the maps, streams_ and playing_. It is often held while a channel or answer takes the
  // runtime's mutex, so the order is this one first. Taking it with the runtime's mutex already
  // held could deadlock.
  std::mutex mutex_;
  std::map<std::string, AdapterState> adapter_states_;
  std::map<std::string, PeripheralProperties> peripherals_;
  std::map<std::string, Gatt> gatt_;
  std::vector<std::pair<std::string, Channel<CentralEvent>>> streams_;
  bool playing_ = false;
};

namespace {

// Holds no connection state of its own: the stage keeps it by address, so two objects for one
// address share a connection. Apart from connect(), the answers are complete when returned.
class PlayedPeripheral final : public Peripheral {
 public:
  PlayedPeripheral(std::shared_ptr<ReplayStage> stage, PeripheralId id) : stage_(std::move(stage)), id_(std::move(id)) {}

  const PeripheralId& id() const override { return id_; }
  std::string address() const override { return id_.address; }

  Pending<void> connect() override { return stage_->connect(id_.address); }
  Pending<void> discover_services() override {
    return Pending<void>::completed(rt(), stage_->require_connected(id_.address));
  }
  Pending<std::vector<Characteristic>> characteristics() override {
    return Pending<std::vector<Characteristic>>::completed(rt(), stage_->characteristics(id_.address));
  }
  Pending<Channel<Notification>> notifications() override {
    return Pending<Channel<Notification>>::completed(rt(), stage_->notifications(id_.address));
  }
  Pending<void> subscribe(const Characteristic&) override {
    return Pending<void>::completed(rt(), stage_->subscribe_characteristic(id_.address));
  }
  Pending<bool> is_connected() override { return Pending<bool>::completed(rt(), stage_->connected(id_.address)); }
  Pending<void> disconnect() override {
    stage_->disconnect(id_.address);
    return Pending<void>::completed(rt(), Result<void>());
  }

 private:
  Runtime& rt() { return stage_->runtime(); }
  std::shared_ptr<ReplayStage> stage_;
  PeripheralId id_;
};

// Starting and stopping a scan change nothing; events flow from the subscription on.
class PlayedAdapter final : public Adapter {
 public:
  PlayedAdapter(std::shared_ptr<ReplayStage> stage, std::string name) : stage_(std::move(stage)), name_(std::move(name)) {}

  Pending<AdapterState> state() override {
    return Pending<AdapterState>::completed(rt(), stage_->adapter_state(name_));
  }
  Pending<Channel<CentralEvent>> events() override {
    return Pending<Channel<CentralEvent>>::completed(rt(), stage_->subscribe(name_));
  }
  Pending<void> start_scan() override { return Pending<void>::completed(rt(), Result<void>()); }
  Pending<void> stop_scan() override { return Pending<void>::completed(rt(), Result<void>()); }
  Pending<std::shared_ptr<Peripheral>> peripheral(const PeripheralId& id) override {
    if (!stage_->knows(id.key))
      return Pending<std::shared_ptr<Peripheral>>::completed(rt(), error("unknown peripheral " + id.key));
    return Pending<std::shared_ptr<Peripheral>>::completed(
        rt(), std::shared_ptr<Peripheral>(std::make_shared<PlayedPeripheral>(stage_, id)));
  }

 private:
  Runtime& rt() { return stage_->runtime(); }
  std::shared_ptr<ReplayStage> stage_;
  std::string name_;
};

}  // namespace

ReplayCentral::ReplayCentral(Runtime& runtime, Result<ReplayScript> script)
    : stage_(std::make_shared<ReplayStage>(runtime, std::move(script))) {}

ReplayCentral::~ReplayCentral() = default;

Pending<std::vector<std::shared_ptr<Adapter>>> ReplayCentral::adapters() {
  Runtime& rt = stage_->runtime();
  // The load error is given on each call, so every listening session fails with it.
  if (!stage_->script()) return Pending<std::vector<std::shared_ptr<Adapter>>>::completed(rt, error(stage_->script().error()));
  std::vector<std::shared_ptr<Adapter>> out;
  // New objects are made on each call, but the state is looked up by name in the stage and so
  // carries over between sessions.
  for (const auto& a : stage_->script()->adapters) out.push_back(std::make_shared<PlayedAdapter>(stage_, a.name));
  return Pending<std::vector<std::shared_ptr<Adapter>>>::completed(rt, std::move(out));
}

Result<ReplayScript> load_replay_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error("replay script " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  auto script = parse_replay_script(text.str());
  // The path is put before the parser's own message, so the error names the script it came from.
  if (!script) return error("replay script " + path + ", " + script.error());
  return script;
}

}  // namespace uvo::bluetooth
