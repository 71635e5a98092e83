// The registry: the one list of the reader's sources. A source lives in a
// folder of its own (provider/bato, provider/mangadex) behind the Provider
// contract (provider.h) and is made here from the process's settings; start-
// up hands the list to the server, which reaches every site through it.
//
//   auto sources = provider::MakeSources();          // MangaDex, then Bato
//   if (!sources) stop with sources.error().message();
//   auto srv = server::New(std::move(*sources), manager);
//
// Adding a source: its folder, one line in kSources (registry.cc) and its
// library in this folder's CMakeLists.txt, and its tests.
//
// Tests add a source of their own for as long as a TestSource lives:
//
//   provider::TestSource shelf([] { return std::make_shared<Shelf>(); });
//   auto sources = provider::MakeSources();          // Shelf, MangaDex, Bato
//
// Thread contract: MakeSources and TestSource may be used from any thread;
// the test registrations have their own lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "provider/provider.h"

namespace inkloom::provider {

using Sources = std::vector<std::shared_ptr<Provider>>;

// Makes one source from the process's settings; an error names the setting
// that is wrong, in words to print at start-up.
using SourceMaker = std::function<Result<std::shared_ptr<Provider>>()>;

// Every source, made anew, in the order typed addresses are offered to them:
// the test sources (newest first), then the registry's own. Fails with the
// first source that cannot be made, or when the list breaks a rule of
// CheckSources.
[[nodiscard]] Result<Sources> MakeSources();

// The rules every list of sources keeps: each short name is one to twenty
// lower-case letters and digits, is used once and is not "title" (the route
// /new/title/... is Bato's); at most one source keeps its own ids (OwnIds).
[[nodiscard]] Status CheckSources(const Sources& sources);

// The source of that short name in the list; nullptr when none has it.
[[nodiscard]] Provider* SourceNamed(const Sources& sources, std::string_view short_name);

// The source whose own ids the tables keep (Provider::OwnIds); nullptr none.
[[nodiscard]] Provider* OwnIdsSource(const Sources& sources);

// For tests: MakeSources makes `make`'s source as well while this lives.
class TestSource {
 public:
  explicit TestSource(SourceMaker make);
  ~TestSource();
  TestSource(const TestSource&) = delete;
  TestSource& operator=(const TestSource&) = delete;

 private:
  const SourceMaker* entry_;  // the registration, for its removal
};

}  // namespace inkloom::provider
