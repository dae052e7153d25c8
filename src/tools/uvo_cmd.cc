// Runs one command through the program's dispatcher: uvo-cmd NAME [JSON | -].
// With "-" the JSON arguments are read from standard input (a whole session is too long for the
// command line). Prints the JSON answer on standard output (exit 0) or the error text on standard
// error (exit 1).
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "bridge/dispatch.hh"
#include "crash_reports/boundary.hh"
#include "lib.hh"
#include "tools/headless_app.hh"

int main(int argc, char** argv) {
  uvo::crash_reports::install_failure_hook();
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: uvo-cmd NAME [JSON | -]\n";
    return 2;
  }
  const std::string name = argv[1];
  std::string args = argc == 3 ? argv[2] : "{}";
  if (args == "-") {
    args.clear();
    char chunk[1 << 16];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) args.append(chunk, got);
    if (std::ferror(stdin)) {
      std::cerr << "uvo-cmd: cannot read the arguments from standard input\n";
      return 2;
    }
  }

  uvo::crash_reports::init_crash_reports();
  uvo::HeadlessApp app;
  std::optional<uvo::Outcome> answer;
  const bool handled = uvo::dispatch_command(uvo::command_table(), app, name, args, [&](uvo::Outcome outcome) {
    app.post_to_main([&, outcome = std::move(outcome)] {
      answer = outcome;
      app.stop();
    });
  });
  if (!handled) {
    std::cerr << uvo::unknown_command_text(name) << "\n";
    return 1;
  }
  app.run();
  // The worker that answered may still be inside post_to_main.
  uvo::shut_down_native_side();
  if (answer->ok()) {
    std::cout << answer->text() << "\n";
    return 0;
  }
  std::cerr << answer->text() << "\n";
  return 1;
}
