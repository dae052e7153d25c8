#pragma once

// A central that plays a replay script (replay_script.hh) instead of a radio.

#include <memory>
#include <string>

#include "bluetooth/native/central.hh"
#include "bluetooth/replay/replay_script.hh"

namespace uvo::bluetooth {

class ReplayStage;

class ReplayCentral final : public Central {
 public:
  ReplayCentral(Runtime& runtime, Result<ReplayScript> script);
  ~ReplayCentral() override;

  // A script that could not be read fails every listing with its error.
  Pending<std::vector<std::shared_ptr<Adapter>>> adapters() override;

 private:
  std::shared_ptr<ReplayStage> stage_;
};

// Reads and parses the file; errors name the file.
Result<ReplayScript> load_replay_script(const std::string& path);

}  // namespace uvo::bluetooth
