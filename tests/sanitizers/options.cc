// The defaults of a sanitizer build's runs, linked into each of its programs (the environment's
// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS still come after them). A report fails the run:
// the address and undefined-behaviour checks stop the process at the first one, the thread
// check ends it with status 66.
#define UVO_SANITIZER_DEFAULT extern "C" __attribute__((visibility("default"), used)) const char*

// Fatal signals stay the program's failure hook's to report, and end the process as they do
// in the plain build.
#define UVO_FATAL_SIGNALS_LEFT "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0"

UVO_SANITIZER_DEFAULT __asan_default_options() { return "halt_on_error=1:detect_leaks=0:" UVO_FATAL_SIGNALS_LEFT; }

UVO_SANITIZER_DEFAULT __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

UVO_SANITIZER_DEFAULT __tsan_default_options() {
  return "suppressions=" UVO_TSAN_SUPPRESSIONS ":second_deadlock_stack=1:exitcode=66:" UVO_FATAL_SIGNALS_LEFT;
}
