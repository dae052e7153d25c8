/*
 * Puts one table of account server origins through the settings checks of CMake and of the Vite
 * configuration, each run as a child process, and expects the same verdict from both. Each case
 * writes a changed copy of the project's settings to a temporary file, whose path CMake gets as a
 * definition and Node as an environment variable. Exit code 0 means accepted; a refusal is also
 * checked for its message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/files.hh"
#include "support/process.hh"

namespace uvo {
namespace {

using Json = nlohmann::json;

// CMake wraps its messages: runs of white space become one space.
std::string one_line(const std::string& text) {
  // Leading white space is dropped and a trailing run leaves one space: "must\n  begin" becomes
  // "must begin".
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

// The native build (CMake) and the page build (Vite) read the same settings file; both refuse
// an account server that would receive passwords and tokens over plain HTTP from elsewhere.
TEST(BuildSettings, BothBuildsRefuseAPlainHttpAccountServerOutsideThisMachine) {
  struct Case {
    // Held as JSON rather than as a string, so that the number 7 can be tried too.
    Json origin;
    bool accepted;
  };
  const Case cases[] = {
      {"https://api.uvo.example", true},
      {"https://127.0.0.1:8443", true},
      {"http://127.0.0.1:47810", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:47810", true},
      {"http://localhost:3000", true},
      {"http://api.uvo.example", false},
      {"http://127.0.0.1.example.net", false},
      {"http://localhost.example.net:80", false},
      {"http://127.0.0.1@example.net", false},
      {"http://127.0.0.2:47810", false},
      {"http://127.0.0.1:47810/v1", false},
      {"HTTP://127.0.0.1:47810", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"", false},
      {7, false},
  };
  const Json settings = Json::parse(test::read_text(UVO_SOURCE_DIR "/config/settings.json"));
  test::TempDir dir;
  for (const auto& c : cases) {
    Json s = settings;
    // Only this value differs from the real settings, so the verdict depends on it alone.
    s["accountServerOrigin"] = c.origin;
    const auto file = (dir / "settings.json").string();
    test::write_text(file, s.dump());

    // CMake needs the definition before -P for the script to see it.
    auto native = test::run({UVO_CMAKE_COMMAND, "-DUVO_SETTINGS_FILE=" + file, "-P", UVO_SOURCE_DIR "/cmake/settings.cmake"});
    EXPECT_EQ(native.exit_code == 0, c.accepted) << "CMake, " << c.origin << ": " << native.err;
    // The number is left out because get<std::string>() would throw on it.
    if (!c.accepted && c.origin.is_string()) {
      EXPECT_NE(one_line(native.err).find("accountServerOrigin \"" + c.origin.get<std::string>() + "\" must begin with https://"),
                std::string::npos)
          << native.err;
    }

    auto page = test::run({UVO_NODE, "--input-type=module", "-e", "await import('" UVO_SOURCE_DIR "/vite.config.js')"},
                          {{"UVO_SETTINGS_FILE", file}});
    EXPECT_EQ(page.exit_code == 0, c.accepted) << "page build, " << c.origin << ": " << page.err;
    if (!c.accepted) {
      // dump() puts quotes around a string and leaves 7 bare, so one expectation serves both
      // kinds.
      EXPECT_NE(page.err.find("accountServerOrigin " + c.origin.dump() + " must begin with https://"), std::string::npos)
          << page.err;
    }
  }
}

}  // namespace
}  // namespace uvo
