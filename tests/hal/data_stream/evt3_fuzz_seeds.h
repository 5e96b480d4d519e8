#pragma once

// The decoder fuzz target's seed inputs: a stream of each mix the stream
// builder makes, short and long, behind a drawn input header. Its seeded twin
// checks them beside its own drawn inputs; the target starts from them.
#include <cstdint>
#include <random>
#include <vector>

namespace quorvix::test {

// The stream behind an input header of drawn bytes (kEvt3InputHeader).
std::vector<uint8_t> withEvt3InputHeader(std::mt19937_64& rng, const std::vector<uint8_t>& stream);

std::vector<std::vector<uint8_t>> evt3Seeds();

}  // namespace quorvix::test
