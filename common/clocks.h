// Wall-clock readings and the kernel's clock-tick rate.
#pragma once

#include <cstdint>
#include <ctime>

uint64_t now_us(void);
uint64_t now_ms(void);
time_t now_seconds(void);
long clock_ticks_per_second(void);
