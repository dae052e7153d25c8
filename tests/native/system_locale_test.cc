/*
 * Tests how a language tag is derived from locale names and from the environment, and the command
 * that answers with it. One table checks language_tag_from_locale on single names. The fixture
 * tests set the process's real locale variables through apply, then ask system_locale or the
 * command. Those variables are shared by the whole process, so the fixture saves them before each
 * test and restores them afterwards.
 */
#include "system_locale.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "lib.hh"
#include "platform/locale_settings.hh"
#include "platform/app.hh"

namespace uvo {
namespace {

// SetUp and apply both walk this list, so a variable missing from it would be neither saved nor
// cleared between cases.
constexpr const char* locale_variables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets exactly the given locale variables for one test and puts the previous ones back after it.
class LocaleEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable that is not set gets no entry, which makes apply unset it again on teardown.
    for (const char* name : locale_variables)
      if (const char* value = std::getenv(name)) saved_[name] = value;
  }
  void TearDown() override { apply(saved_); }

  static void apply(const std::map<std::string, std::string>& values) {
    // Loops over the fixed list rather than over values, so what an earlier case set does not leak
    // into the next one.
    for (const char* name : locale_variables) {
      auto it = values.find(name);
      if (it == values.end()) ::unsetenv(name);
      else ::setenv(name, it->second.c_str(), 1);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(LanguageTag, FromLocaleNames) {
  // Encoding and modifier are dropped and letter case is put right, so "FIL_ph" gives "fil-PH". A
  // region has two letters or three digits: "es_419" passes, "fr_BEL" does not. A malformed name
  // gives no tag at all; "fr_" is not cut down to "fr".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"fr_BE.UTF-8", "fr-BE"},
      {"de_AT", "de-AT"},
      {"en_GB.ISO-8859-1", "en-GB"},
      {"ca_ES@valencia", "ca-ES"},
      {"sr_RS.UTF-8@latin", "sr-RS"},
      {"pt", "pt"},
      {"FIL_ph", "fil-PH"},
      {"es_419", "es-419"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"fr_", std::nullopt},
      {"fr_BEL", std::nullopt},
      {"e1_GB", std::nullopt},
      {"/usr/share/locale/fr", std::nullopt},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(language_tag_from_locale(name), tag) << name;
}

TEST_F(LocaleEnvironment, FollowsTheLibraryPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> tag;
  };
  // LC_ALL beats LC_MESSAGES, which beats LANG. LANGUAGE alone gives no tag, because with the
  // other three unset the locale is C.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "fr_BE.UTF-8"}}, "fr-BE"},
      {{{"LANG", "fr_BE.UTF-8"}, {"LC_MESSAGES", "de_AT.UTF-8"}}, "de-AT"},
      {{{"LANG", "fr_BE.UTF-8"}, {"LC_MESSAGES", "de_AT.UTF-8"}, {"LC_ALL", "sv_SE.UTF-8"}}, "sv-SE"},
      // Empty values count as unset.
      {{{"LANG", "fr_BE.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}}, "fr-BE"},
      // LANGUAGE comes first, its first non-empty entry; except under the C and POSIX locales.
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":pt_BR:pt"}}, "pt-BR"},
      {{{"LANG", "C"}, {"LANGUAGE", "pt_BR"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "pt_BR"}}, std::nullopt},
      {{{"LANGUAGE", "pt_BR"}}, std::nullopt},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ""}}, "en-US"},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    apply(c.env);
    // Lists the variables of the case, so that a failure tells which row it came from.
    std::string described;
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(system_locale(), c.tag) << described;
  }
}

// The least an AppHandle can offer: events are dropped, posted work runs at once on the calling
// thread, and there is no window. It lets a command body run without a user interface.
class NullApp final : public AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  MainWindow* main_window() override { return nullptr; }
};

TEST_F(LocaleEnvironment, TheCommandAnswersATagOrNull) {
  const CommandSpec* command = nullptr;
  // The command is looked up by name in the real table, so the test also fails when it is not
  // registered.
  for (const auto& entry : command_table())
    if (entry.name == "system_locale") command = &entry;
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->runs, Runs::sync);
  EXPECT_TRUE(command->args.empty());

  NullApp app;
  Json empty = Json::object();
  CommandArgs none(empty);
  apply({{"LC_ALL", "fr_BE.UTF-8"}});
  EXPECT_EQ(command->body(app, none).envelope(), R"({"ok":"fr-BE"})");
  // apply also clears the LC_ALL set above, which would otherwise win over LANG. The differing
  // answers show that the environment is read on each call.
  apply({{"LANG", "C"}});
  // Having no tag is a successful answer with null, not an error.
  EXPECT_EQ(command->body(app, none).envelope(), R"({"ok":null})");
}

}  // namespace
}  // namespace uvo
