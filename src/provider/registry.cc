/*
 * Builds the list of sources the reader works with and checks it before handing it out.
 * MakeSources copies the makers, runs them in turn and passes the result to CheckSources, so a
 * caller gets either a list that passed or an error. SourceNamed and OwnIdsSource return the first
 * match in such a list, and the uniqueness rules of CheckSources make that match the only one. The
 * test registrations are the shared mutable state here, which TestSource changes under their
 * mutex.
 */
#include "provider/registry.h"

#include <fmt/core.h>

#include <list>
#include <mutex>
#include <set>
#include <string>

#include "provider/bato/bato.h"
#include "provider/local/local.h"
#include "provider/mangadex/mangadex.h"

namespace inkloom::provider {
namespace {

// The sources, in the order typed addresses are offered to them. Bato comes
// last: it takes the short form of its addresses, which is any text without
// a host.
const SourceMaker kSources[] = {
    &MakeMangaDex,
    &MakeBato,
    &local::MakeLocal,
};

std::mutex test_sources_mu;
// Newest first; guarded by test_sources_mu. A list: entries keep their
// address while others come and go.
std::list<SourceMaker> test_sources;

bool WellFormedName(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

Result<Sources> MakeSources() {
  std::vector<SourceMaker> makers;
  {
    // Copied so that the lock is released before a maker runs: one that creates or ends a
    // TestSource would otherwise lock the same mutex twice.
    std::lock_guard lock(test_sources_mu);
    makers.assign(test_sources.begin(), test_sources.end());
  }
  makers.insert(makers.end(), std::begin(kSources), std::end(kSources));
  Sources sources;
  for (const SourceMaker& make : makers) {
    auto source = make();
    if (!source) return std::unexpected(source.error());
    sources.push_back(std::move(*source));
  }
  if (auto st = CheckSources(sources); !st) return std::unexpected(st.error());
  return sources;
}

Status CheckSources(const Sources& sources) {
  std::set<std::string, std::less<>> names;
  const Provider* own_ids = nullptr;
  for (const auto& source : sources) {
    // Comes first, because the checks below call through the pointer.
    if (!source) return Fail("sources: an empty entry");
    const std::string_view name = source->ShortName();
    if (!WellFormedName(name) || name == "title")
      return Fail(fmt::format("sources: {} has the short name \"{}\", which cannot name it",
                              source->Name(), name));
    if (!names.emplace(name).second)
      return Fail(fmt::format("sources: the short name \"{}\" is used twice", name));
    if (source->OwnIds()) {
      if (own_ids)
        return Fail(fmt::format("sources: {} and {} both keep their own ids", own_ids->Name(),
                                source->Name()));
      own_ids = source.get();
    }
  }
  return {};
}

Provider* SourceNamed(const Sources& sources, std::string_view short_name) {
  for (const auto& source : sources)
    if (source->ShortName() == short_name) return source.get();
  return nullptr;
}

Provider* OwnIdsSource(const Sources& sources) {
  for (const auto& source : sources)
    if (source->OwnIds()) return source.get();
  return nullptr;
}

TestSource::TestSource(SourceMaker make) {
  std::lock_guard lock(test_sources_mu);
  test_sources.push_front(std::move(make));
  // The entry's address serves as its identity, since std::function objects cannot be compared
  // with each other. The destructor searches for it, so registrations may end in any order.
  entry_ = &test_sources.front();
}

TestSource::~TestSource() {
  std::lock_guard lock(test_sources_mu);
  test_sources.remove_if([this](const SourceMaker& m) { return &m == entry_; });
}

}  // namespace inkloom::provider
