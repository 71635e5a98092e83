// The reading flow's own state: the background tasks its opens, moves and
// prefetches start, how far each session's open has come, and the waits
// that bound a move and an open.
//
//   reading.Start(session.get(), [self, session] { self->LoadNext(session); });
//   auto load = reading.Progress.Begin(session.get());
//   bool idle = reading.WaitIdle(session.get(), std::chrono::seconds(10));
//
// One lives in the Server. Thread-safe: it holds no lock of its own. The
// task counts are guarded by BackgroundTasks' lock and the opens by
// LoadProgress' lock, neither held while the other is taken; the waits are
// atomics that tests change while requests read them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "server/load_progress.h"
#include "server/reading_state.h"

namespace inkloom::server {

class Reading {
 public:
  Reading() = default;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // How long a move waits for the neighbour's prefetch still in flight
  // (tests shorten it).
  std::atomic<std::chrono::milliseconds> NeighbourWait{std::chrono::seconds(30)};
  // A chapter opens without its last few slow images once no image ended
  // for a third of the time the others took, and at least this long
  // (image_buffer.cc, SlowGrace); tests change it.
  std::atomic<std::chrono::milliseconds> SlowImageGrace{std::chrono::milliseconds(100)};
  // A user's open answers once this many of the chapter's first pages are
  // in, in page order, and the rest fill in on the page as they arrive
  // (image_buffer.cc); 0 waits for the whole chapter. Prefetches always wait.
  std::atomic<size_t> FirstPages{3};
  // Chapter opens per session, for HandleLoading.
  LoadProgress Progress;

  // Queues a task nobody waits for, counted for `owner` (a session, or
  // nullptr); the task keeps alive what it uses (BackgroundTasks::Start).
  bool Start(const void* owner, std::function<void()> task) {
    return tasks_.Start(owner, std::move(task));
  }
  // Waits until no task of `owner` is running; false when `timeout` passed first.
  [[nodiscard]] bool WaitIdle(const void* owner, std::chrono::milliseconds timeout) {
    return tasks_.WaitIdle(owner, timeout);
  }
  // Waits until no task at all is running.
  [[nodiscard]] bool WaitAllIdle(std::chrono::milliseconds timeout) {
    return tasks_.WaitAllIdle(timeout);
  }

 private:
  BackgroundTasks tasks_;
};

}  // namespace inkloom::server
