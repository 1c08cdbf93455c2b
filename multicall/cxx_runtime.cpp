// Our own operator new and delete and the library's throw hooks. Without
// them the C++ library's versions drag in exception handling, the unwinder
// and a name demangler: tens of kilobytes every applet would load and never
// use, since allocation failure here ends the applet with a message instead.
#include "multicall/core.h"

#include <cstdlib>
#include <new>

void *operator new(size_t size)
{
    return must_alloc(size ? size : 1);
}

void *operator new[](size_t size)
{
    return must_alloc(size ? size : 1);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size ? size : 1);
}

void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

// The containers call these on impossible sizes or bad indices; with no
// exceptions the only sound answer is to stop.
namespace std {
[[noreturn]] void __throw_bad_alloc() { die("out of memory"); }
[[noreturn]] void __throw_bad_array_new_length() { die("out of memory"); }
[[noreturn]] void __throw_length_error(const char *) { die("out of memory"); }
[[noreturn]] void __throw_logic_error(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_out_of_range(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_out_of_range_fmt(const char *what, ...) { die("internal error: %s", what); }
[[noreturn]] void __throw_invalid_argument(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_bad_function_call() { die("internal error: bad function call"); }
[[noreturn]] void __throw_bad_exception() { die("internal error: bad exception"); }
[[noreturn]] void __throw_bad_cast() { die("internal error: bad cast"); }
[[noreturn]] void __throw_bad_typeid() { die("internal error: bad typeid"); }
[[noreturn]] void __throw_domain_error(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_runtime_error(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_range_error(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_overflow_error(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_underflow_error(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_ios_failure(const char *what) { die("internal error: %s", what); }
[[noreturn]] void __throw_ios_failure(const char *what, int) { die("internal error: %s", what); }
[[noreturn]] void __throw_system_error(int) { die("internal error: system error"); }
[[noreturn]] void __throw_future_error(int) { die("internal error: future error"); }
} // namespace std
