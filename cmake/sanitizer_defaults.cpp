// Linked only into sanitizer builds. Applets keep what they hold until exit
// by design, so leak reports would be noise; every other finding is fatal.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0:abort_on_error=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
