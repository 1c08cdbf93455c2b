// Wall-clock readings and the kernel's clock-tick rate.
#include "common/clocks.h"

#include <sys/time.h>
#include <unistd.h>

uint64_t now_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

uint64_t now_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

time_t now_seconds(void)
{
    return time(nullptr);
}

long clock_ticks_per_second(void)
{
    return sysconf(_SC_CLK_TCK);
}
