#pragma once
// What the rest of the application sees of the extension host: the entry list,
// the extension-to-hub channel, and the stop at exit.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt/channel.h"
#include "rt/json.h"
#include "rt/once.h"

namespace ext {

struct Entry;    // one loaded extension (manifest, folder, run state)
struct Running;  // its run state
using EntryList = std::vector<std::shared_ptr<Entry>>;

// How an extension's process ended: its exit status, or the signal that
// ended it.
struct ExitStatus {
  bool signalled = false;
  int value = 0;  // the status, or the signal's number
  bool operator==(const ExitStatus&) const = default;
};

// One message from an extension's stdout to the hub. `held` counts against
// the reader's quota of messages waiting for the hub until the hub is done
// with the message and drops it.
struct HubMessage {
  std::string id;
  rt::Json msg;
  std::shared_ptr<const void> held;
  std::size_t bytes = 0;  // the line's length: a large message is relayed off the io threads
  // A line of the extension's, or the host's own word that the extension's
  // process has ended (`msg` empty): what it left pressed is let go of, and
  // when it ended by itself (not stopped by the host) the pages are told.
  enum class Kind { Line, ProcessEnded };
  Kind kind = Kind::Line;
  bool by_itself = false;
};
using HubSender = rt::Sender<HubMessage>;
using HubReceiver = rt::Receiver<HubMessage>;

// Lines for an extension's standard input (finished JSON text, no "\n"),
// bounded by count and by their length together.
using StdinTx = rt::Sender<std::string>;
using StdinRx = rt::Receiver<std::string>;
inline constexpr std::size_t STDIN_QUEUE_LINES = 256;
inline constexpr std::size_t STDIN_QUEUE_BYTES = 32u << 20;

// A second reference to the entry list, filled once by Server::run and read
// by `shutdown`.
inline rt::OnceSlot<std::shared_ptr<const EntryList>> ENTRIES;

// Stops every running extension: closes its stdin, waits up to 5 s, then kills
// its process group. Blocking; returns at once while ENTRIES is empty.
void shutdown();

// For a second stop signal: every extension's processes, and what they
// started, killed at once. Never blocks.
void kill_now();

// The same for one entry list and limit (also the processes whose stop is
// still waiting for them).
void stop_all(const EntryList& entries, std::chrono::milliseconds limit);

}  // namespace ext
