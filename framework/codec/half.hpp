// IEEE 754 binary16: conversion from binary32 rounds to nearest, ties to even;
// widening is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::fw::half {

std::uint16_t from_float(float value);
float to_float(std::uint16_t bits);

// Whole arrays; `out` must be as long as `in`. Uses the processor's
// conversion instructions where it has them.
void from_floats(std::span<const float> in, std::span<std::uint16_t> out);
void to_floats(std::span<const std::uint16_t> in, std::span<float> out);

}  // namespace velmora::fw::half
