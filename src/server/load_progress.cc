/*
 * Keeps one loading state per session under a mutex, for a loader to update and others to read.
 * Begin hands out an Open whose calls change the entry only while its generation is still the
 * session's current one.
 */
#include "server/load_progress.h"

namespace inkloom::server {

LoadProgress::Open LoadProgress::Begin(const void* session) {
  std::lock_guard lock(mu_);
  const uint64_t generation = next_generation_++;
  // Replaces the session's earlier entry, so an Open from an older Begin no longer matches and its
  // calls change nothing.
  entries_[session] = Entry{LoadState{true, 0, 0}, generation};
  return Open(this, session, generation);
}

LoadState LoadProgress::Get(const void* session) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session);
  return it == entries_.end() ? LoadState{} : it->second.state;
}

void LoadProgress::Open::Total(size_t total) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->entries_.find(session_);
  if (it != owner_->entries_.end() && it->second.generation == generation_)
    it->second.state.total = total;
}

void LoadProgress::Open::Step() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->entries_.find(session_);
  if (it != owner_->entries_.end() && it->second.generation == generation_) ++it->second.state.done;
}

void LoadProgress::Open::End() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu_);
    auto it = owner_->entries_.find(session_);
    // An older load that ends late must not mark the newer one finished.
    if (it != owner_->entries_.end() && it->second.generation == generation_)
      it->second.state.loading = false;
  }
  // Later calls on this Open return at once.
  owner_ = nullptr;
}

}  // namespace inkloom::server
