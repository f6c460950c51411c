// --shard K/N: the K-th of N parts of the selected guests, as the command line gives it
// and as a run's results record it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace driver {

struct Shard {
  int index = 1;  // K, from 1
  int count = 1;  // N
};

constexpr int maxShards = 64;

// "K/N" with 1 <= K <= N <= maxShards, or nothing.
std::optional<Shard> parseShard(const std::string& text);
// The shard a command line ran: the value of its --shard, where it has a valid one.
std::optional<Shard> shardInCommand(const std::vector<std::string>& words);

}  // namespace driver
