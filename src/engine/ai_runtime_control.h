// The seam through which the facade starts and stops the background AI
// insight runtime. The runtime lives in the ai area, above the engine, so
// the engine cannot name it: whoever opens a database with
// `ai_runtime_enabled` hands `Database::open` an `AiRuntimeStarter` (the ai
// area's `ai_runtime_starter()` makes one), and the facade keeps what it
// returns as an `AiRuntimeControl`.
//
// At open, after every shard thread runs, the facade marks every shard as
// having a subscriber, subscribes each to one change-event channel with an
// empty prefix and calls the starter once with the channel's receiving end,
// clones of the shard command senders (shard order), the key hasher and a
// copy of the configuration. At close it calls `stop` after the group-commit
// thread is drained and before any shard is told to shut down, so the
// runtime's last write-back still finds live shards.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "config.h"
#include "engine/shard_command.h"
#include "error.h"
#include "hasher.h"
#include "util/channel.h"

namespace nimbrook::engine {

struct AiRuntimeInputs {
  util::Receiver<ChangeEvent> events;
  std::vector<util::Sender<ShardCommand>> shard_senders;  // index = shard number
  std::shared_ptr<const Hasher> hasher;
  Config config;
};

// A started runtime, as the facade holds it.
class AiRuntimeControl {
 public:
  virtual ~AiRuntimeControl() = default;
  // Stops the runtime and waits for its thread to end. It processes and
  // writes back every change already announced before it ends, and never
  // waits on anything but the shard threads, which must still run. Calling
  // it again does nothing.
  virtual void stop() = 0;
};

// Starts the runtime's thread; an Io error when the thread cannot start,
// which fails the open.
using AiRuntimeStarter =
    std::function<Result<std::unique_ptr<AiRuntimeControl>>(AiRuntimeInputs inputs)>;

}  // namespace nimbrook::engine
