// kill -9 of the inkloom program while it downloads chapters: no partial
// .cbz is left under a final name (nor the temporary file of a write cut
// short), and the next start finishes the queue with every chapter whole.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_mangadex.h"
#include "program.h"

namespace inkloom::robust {
namespace {

namespace fs = std::filesystem;
namespace md = inkloom::fakemangadex;
using namespace std::chrono_literals;
using inkloom::testing::HostLine;

std::vector<fs::path> Files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The entries of a zip; -1 when it cannot be read to its end.
int Entries(const fs::path& file) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  int n = 0;
  if (archive_read_open_filename(a, file.c_str(), 1 << 16) != ARCHIVE_OK) n = -1;
  archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while (n >= 0 && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ++n;
    char buf[1 << 14];
    la_ssize_t got;
    while ((got = archive_read_data(a, buf, sizeof buf)) > 0) {
    }
    if (got < 0) n = -1;
  }
  if (n >= 0 && r != ARCHIVE_EOF) n = -1;
  archive_read_free(a);
  return n;
}

std::string Urlencode(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    out += std::isalnum(c) || c == '-' || c == '_' || c == '.'
               ? std::string(1, static_cast<char>(c))
               : fmt::format("%{:02X}", c);
  return out;
}

struct Client {
  explicit Client(uint16_t port) : port(port) {
    RawClient c(port);
    auto login = c.RoundTrip("GET /login HTTP/1.1\r\n" + HostLine(port) + "\r\n");
    const std::string sc = login ? login->Get("Set-Cookie").value_or("") : "";
    cookie = sc.substr(0, sc.find(';'));
  }
  std::optional<testing::RawResponse> Send(const std::string& method, const std::string& target,
                                           const std::string& form = "") {
    RawClient c(port);
    std::string req =
        method + " " + target + " HTTP/1.1\r\n" + HostLine(port) + "Cookie: " + cookie + "\r\n";
    if (method == "POST")
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(form.size()) + "\r\n";
    return c.RoundTrip(req + "\r\n" + form);
  }
  uint16_t port;
  std::string cookie;
};

TEST(DownloadsKillTest, KillMidDownloadLeavesNoPartialFileAndTheQueueGoesOn) {
  const fs::path root =
      fs::temp_directory_path() / ("inkloom-downloads-kill-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto started = md::FakeMangaDex::Start({});
  ASSERT_TRUE(started) << started.error().message();
  md::FakeMangaDex& fake = **started;
  const std::vector<std::string> env = {
      "INKLOOM_MANGADEX_API=" + fake.api_base(), "INKLOOM_MANGADEX_UPLOADS=" + fake.uploads_base(),
      "INKLOOM_MANGADEX_REPORT=" + fake.report_url(), "INKLOOM_MANGADEX_AUTH=" + fake.auth_base(),
      "INKLOOM_LIBRARY=" + (root / "library").string()};
  // Pages that take their time: the kill comes while they are on their way.
  fake.SetFault("/node-*", {.latency = 3s});
  const std::string title = "/mangadex/title/" + std::string(md::kBigPages);

  {
    const uint16_t port = FreePort();
    Program program(root, "http://127.0.0.1:9", port, env);
    ASSERT_TRUE(program.WaitReady()) << "see " << (root / "inkloom.log");
    Client client(port);
    ASSERT_FALSE(client.cookie.empty());
    auto added = client.Send("POST", "/downloads/add", "title=" + Urlencode(title) + "&which=all");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 303) << added->body;
    // Under way: its page images are asked for.
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto asked = [&] {
      size_t n = 0;
      for (const auto& line : fake.Log()) n += line.find("/node-") != std::string::npos;
      return n;
    };
    while (asked() < 10) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no page was asked for";
      std::this_thread::sleep_for(10ms);
    }
    program.Kill();
  }
  // Pages go to disk as they come, but only ever under a temporary name:
  // no archive under its final name is partial, and the next start sweeps
  // what the kill left.
  for (const auto& file : Files(root / "library")) {
    const std::string name = file.filename().string();
    EXPECT_TRUE(name.starts_with('.') && name.ends_with(".part")) << file;
  }
  fs::create_directories(root / "library" / "Long Strip Lab");
  const fs::path leftover =
      root / "library" / "Long Strip Lab" / ".Long Strip Lab - Ch.1.cbz.Ab12Cd.part";
  std::ofstream(leftover) << "PK\x03\x04 half";

  fake.ClearFaults();
  const uint16_t port = FreePort();
  Program program(root, "http://127.0.0.1:9", port, env);
  ASSERT_TRUE(program.WaitReady()) << "see " << (root / "inkloom.log");
  Client client(port);
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string page;
  for (;;) {
    auto r = client.Send("GET", "/downloads");
    ASSERT_TRUE(r);
    page = r->body;
    if (page.find("Nothing waiting.") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << page;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(page.find("data-state=\"failed\""), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(leftover));
  const auto files = Files(root / "library");
  ASSERT_EQ(files.size(), 2u);
  // The title's two chapters, each with every page and its ComicInfo.xml.
  std::vector<int> entries;
  for (const auto& f : files) {
    EXPECT_EQ(f.extension(), ".cbz") << f;
    entries.push_back(Entries(f));
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<int>{61, 201}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace inkloom::robust
