/*
 * Checks the errors of the replay script parser, then plays script files through the same
 * listening loop that the other Bluetooth tests use. play loads a script into a ReplayCentral,
 * makes it the central listened to, and only then starts the loop. From there the results are read
 * as usual, as frame lines, statuses and error lines in virtual time.
 */
#include "bluetooth/replay/replay_central.hh"

#include <fstream>
#include <nlohmann/json.hpp>

#include "capture_fixture.hh"

namespace uvo::bluetooth::testing {
namespace {

// Built from the source directory, so the tests do not depend on the directory they are run from.
std::string fixture(const std::string& name) { return std::string(UVO_SOURCE_DIR) + "/tests/fixtures/" + name; }

TEST(ReplayScript, ErrorsNameTheLine) {
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      {"{\"adapter\": \"hci0\"}\n\n# note\n{\"wait\": -1}", "line 4: wait must be a whole number of milliseconds"},
      {"{\"wait\": 4294967296}", "line 1: wait is too long"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\"}\n{\"gatt\": \"A4:C1:38:12:AB:34\", \"notifications\": [{\"after\": 18446744073709551615}]}",
       "line 2: after is too long"},
      {"{\"adapter\": \"hci0\"}\n{\"event\": \"updated\", \"peripheral\": \"A4:C1:38:12:AB:34\"}",
       "line 2: unknown peripheral A4:C1:38:12:AB:34"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\", \"serviceData\": {\"181b\": \"0G\"}}", "line 1: service data must be hexadecimal pairs"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\"}\n{\"adapter\": \"hci0\"}", "line 2: adapters come before every other line"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\"}\n{\"event\": \"sneeze\", \"peripheral\": \"A4:C1:38:12:AB:34\"}", "line 2: unknown event sneeze"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\", \"services\": [\"18\"]}", "line 1: bad UUID \"18\""},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\"}\n{\"gatt\": \"A4:C1:38:12:AB:34\", \"then\": \"explode\"}",
       "line 2: then must be \"disconnect\", \"end\" or \"stay\""},
      {"[1, 2]", "line 1: not a JSON object"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\\nA4C13812AB34 -1 181B 000000 Advertisement \"}",
       "line 1: \"peripheral\" must be an address such as A4:C1:38:12:AB:34"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\"}\n{\"gatt\": \"A4 C1 38 12 AB 34\"}",
       "line 2: \"gatt\" must be an address such as A4:C1:38:12:AB:34"},
      {"{\"peripheral\": \"A4:C1:38:12:AB:34\"}\n{\"event\": \"updated\", \"peripheral\": \"A4C13812AB34\"}",
       "line 2: \"peripheral\" must be an address such as A4:C1:38:12:AB:34"},
      {"{\"adapter\": \"hci0\"", "line 1: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_replay_script(c.script);
    ASSERT_FALSE(parsed.ok()) << c.script;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

class ReplayTest : public CaptureTest {
 protected:
  // Owns the central that listened points to, and so has to outlive its use by the loop.
  std::unique_ptr<ReplayCentral> replay;

  void play(const std::string& path) {
    // A script that cannot be loaded does not fail here. The error is handed on and appears as the
    // status of the passes.
    replay = std::make_unique<ReplayCentral>(rt, load_replay_script(path));
    listened = replay.get();
    start();
  }

  void TearDown() override {
    // The base class goes first, while the central that listened points to still exists; resetting
    // replay before it would leave that pointer dangling.
    CaptureTest::TearDown();
    replay.reset();
  }
};

TEST_F(ReplayTest, TheWeighingFixturePlaysAsFrameLines) {
  play(fixture("ble_weighing.jsonl"));
  const auto expected =
      nlohmann::json::parse(std::ifstream(fixture("ble_weighing.frames.json"))).get<std::vector<std::string>>();
  // The number of lines comes from the expected file, so a changed script needs only that file
  // updated, and the time below if the last line moves.
  ASSERT_TRUE(wait_for([&] { return frames().size() == expected.size(); }));
  EXPECT_EQ(elapsed(), 1900ms);
  sleep(10s);  // the script is over; listening goes on
  EXPECT_EQ(frames_now(), expected);
  EXPECT_EQ(statuses_now(), (std::vector<std::string>{std::string(status_starting_listening), std::string(status_active)}));
}

TEST_F(ReplayTest, TheWeightScaleFixtureIsConnectedAndIndicatesOneMeasurement) {
  play(fixture("ble_weight_scale.jsonl"));
  ASSERT_TRUE(wait_for([&] { return frames().size() == 2; }));
  EXPECT_EQ(elapsed(), 500ms);
  // Long enough for a repeated measurement or a late session error to show.
  sleep(10s);
  EXPECT_EQ(frames_now(), (std::vector<std::string>{"PAYLOAD A4C13812AB34 -58 Announcement 181d 0  ",
                                                    "A4C13812AB34 -58 181D 02A438E8070511071E00 Gatt "}));
  EXPECT_TRUE(error_lines_now().empty());
}

TEST_F(ReplayTest, AnUnreadableScriptIsTheStatusError) {
  play(fixture("no_such_script.jsonl"));
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 4; }));
  const auto s = statuses_now();
  EXPECT_EQ(s[1], unavailable("replay script " + fixture("no_such_script.jsonl") + ": No such file or directory"));
  // The second pass fails with the same text, so the loop keeps trying and the error stays the
  // same.
  EXPECT_EQ(s[3], s[1]);
}

}  // namespace
}  // namespace uvo::bluetooth::testing
