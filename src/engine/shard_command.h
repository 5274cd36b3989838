// The messages a shard thread handles, and the records they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/storage_stats.h"
#include "error.h"
#include "util/channel.h"

namespace nimbrook::engine {

using Bytes = std::vector<std::uint8_t>;

// A committed change as published to subscribers (owned copies).
struct ChangeEvent {
  Bytes key;
  Bytes value;  // the raw value as written, not its stored form
  std::uint64_t commit_ts = 0;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
};

struct Subscriber {
  util::Sender<ChangeEvent> sender;
  Bytes prefix;  // empty matches every key
};

struct WriteBatchItem {
  std::optional<std::uint64_t> opt_b;
  Bytes key;
  Bytes value;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
};

struct PutCommand {
  std::optional<std::uint64_t> opt_b;
  util::Sender<Result<std::uint64_t>> reply;
  Bytes key;
  Bytes value;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
};

struct PutBatchCommand {
  std::vector<WriteBatchItem> items;
  util::Sender<Result<std::vector<std::uint64_t>>> reply;
};

struct SyncCheckCommand {};

struct SubscribeCommand {
  util::Sender<ChangeEvent> sender;
  Bytes prefix;
};

struct StatsCommand {
  util::Sender<ShardStats> reply;
};

struct ShutdownCommand {};

using ShardCommand = std::variant<PutCommand, PutBatchCommand, SyncCheckCommand,
                                  SubscribeCommand, StatsCommand, ShutdownCommand>;

}  // namespace nimbrook::engine
