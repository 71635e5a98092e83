// Placeholder while the fake is being written: Start() fails.
#include "fake_mangadex.h"

namespace inkloom::fakemangadex {

class FakeMangaDex::Impl {};

const Catalogue& DefaultCatalogue() {
  static const Catalogue c;
  return c;
}

Result<std::unique_ptr<FakeMangaDex>> FakeMangaDex::Start(Options) {
  return Fail("fake MangaDex: not built yet");
}
FakeMangaDex::FakeMangaDex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeMangaDex::~FakeMangaDex() = default;
uint16_t FakeMangaDex::port() const { return 0; }
std::string FakeMangaDex::base() const { return {}; }
std::string FakeMangaDex::api_base() const { return {}; }
std::string FakeMangaDex::uploads_base() const { return {}; }
std::string FakeMangaDex::report_url() const { return {}; }
std::string FakeMangaDex::ApiPath(std::string_view route) const { return "/api" + std::string(route); }
Catalogue FakeMangaDex::Snapshot() const { return {}; }
void FakeMangaDex::Edit(const std::function<void(Catalogue&)>&) {}
void FakeMangaDex::AddTitle(Title) {}
bool FakeMangaDex::SetChapters(std::string_view, std::vector<Chapter>) { return false; }
std::string FakeMangaDex::AddChapter(std::string_view, Chapter) { return {}; }
std::string FakeMangaDex::PublishChapter(std::string_view, std::string, std::string, int) { return {}; }
std::string FakeMangaDex::ChapterId(std::string_view, std::optional<std::string>, std::string_view,
                                    std::string_view) const {
  return {};
}
std::string FakeMangaDex::ChapterHash(std::string_view) const { return {}; }
std::vector<std::string> FakeMangaDex::PageFiles(std::string_view, bool) const { return {}; }
std::string FakeMangaDex::PageBytes(std::string_view, int, bool) const { return {}; }
std::string FakeMangaDex::CoverBytes(std::string_view, int) const { return {}; }
std::string FakeMangaDex::CoverUrl(std::string_view, int) const { return {}; }
void FakeMangaDex::SetImageBytes(size_t) {}
void FakeMangaDex::SetImageBase(ImageBase) {}
void FakeMangaDex::SetTokenLifetime(std::chrono::seconds) {}
void FakeMangaDex::ExpireTokens() {}
void FakeMangaDex::SetAtHomeLimit(int, std::chrono::seconds) {}
size_t FakeMangaDex::AtHomeCalls() const { return 0; }
void FakeMangaDex::SetLatency(std::chrono::milliseconds) {}
void FakeMangaDex::SetFault(std::string, Fault) {}
void FakeMangaDex::ClearFaults() {}
void FakeMangaDex::ReleaseHangs() {}
void FakeMangaDex::SetMaintenance(bool) {}
void FakeMangaDex::SetGuestLimit(bool) {}
std::vector<LoggedRequest> FakeMangaDex::Requests() const { return {}; }
std::vector<std::string> FakeMangaDex::Log() const { return {}; }
size_t FakeMangaDex::Count(std::string_view) const { return 0; }
std::vector<Report> FakeMangaDex::Reports() const { return {}; }
void FakeMangaDex::ClearLog() {}
void FakeMangaDex::Reset() {}
std::string FakeMangaDex::ErrorBody(int, std::string_view, std::string_view) { return {}; }

}  // namespace inkloom::fakemangadex
