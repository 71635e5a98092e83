// Which of a thread's site requests the user waits on. A source paces its
// requests by it: the user's go first, the reader's own chores (the
// library's newest-chapter check, cover prefetch) take only what is left,
// within a share of the site's budget. Requests are the user's unless the
// thread is inside a BackgroundWork scope.
//
//   {
//     provider::BackgroundWork chores;   // this thread, until the scope ends
//     (void)site.NewestNumber(ref, choices);
//   }
//   if (provider::InBackground()) ...    // a source deciding how to pace
//
// Thread contract: the mark belongs to the thread that sets it; work handed
// to another thread carries none (set it there too). Scopes nest.
#pragma once

namespace inkloom::provider {

namespace background_detail {
inline thread_local int depth = 0;  // BackgroundWork scopes open on this thread
}  // namespace background_detail

class BackgroundWork {
 public:
  BackgroundWork() { ++background_detail::depth; }
  ~BackgroundWork() { --background_detail::depth; }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
};

// Whether the calling thread's requests are background work.
[[nodiscard]] inline bool InBackground() { return background_detail::depth > 0; }

}  // namespace inkloom::provider
