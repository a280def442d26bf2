// IEEE binary16 storage for the emulator's F16 blocks: conversion to float
// (exact) and from float (round to nearest, ties to even, with subnormals,
// overflow to infinity and quiet NaNs kept quiet).
#pragma once

#include <cstdint>

namespace vorn_emulator {

// The float a binary16 bit pattern stands for; every value converts exactly.
[[nodiscard]] float half_to_float(std::uint16_t bits) noexcept;

// The binary16 bit pattern nearest to `value` (ties to even).
[[nodiscard]] std::uint16_t float_to_half(float value) noexcept;

// `value` rounded to binary16 and back: what an F16 block stores of it.
[[nodiscard]] inline float round_to_half(float value) noexcept { return half_to_float(float_to_half(value)); }

}  // namespace vorn_emulator
