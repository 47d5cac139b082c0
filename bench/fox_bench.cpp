#include <benchmark/benchmark.h>

#include "bench_main.hpp"
