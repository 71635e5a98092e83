// Where site content may make the reader fetch from, and how much it may make
// it hold: the address kinds, the proxy decision, and the client against the
// fake site with refused addresses, redirects, the reader's own port and
// oversized or compressed answers.
#include "provider/address_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "fake_site.h"
#include "provider/http_client.h"
#include "provider/image_download.h"

namespace inkloom::provider {
namespace {

using fakesite::FakeSite;

// Checks address rules in two layers: first the plain functions that sort hosts, build a policy,
// test a destination and pick a proxy, then an HttpClient driven against fake servers on loopback.
// The first layer needs no server, while the second runs in a fixture that starts two servers and
// registers the port of one as the reader's own. That port reaches the checks through an
// OwnPortToken and not through an argument, so a token has to exist before a destination is
// tested. The client tests read the servers' request logs as well as the returned results.
TEST(AddressPolicyTest, KindsOfHosts) {
  struct Case {
    const char* host;
    AddressKind kind;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressKind::kLoopback},
      {"127.3.4.5", AddressKind::kLoopback},
      {"0.0.0.0", AddressKind::kLoopback},
      {"::1", AddressKind::kLoopback},
      {"[::1]", AddressKind::kLoopback},
      {"[::]", AddressKind::kLoopback},
      {"::ffff:127.0.0.1", AddressKind::kLoopback},
      {"localhost", AddressKind::kLoopback},
      {"LOCALHOST.", AddressKind::kLoopback},
      {"a.localhost", AddressKind::kLoopback},
      {"10.1.2.3", AddressKind::kLocal},
      {"172.16.0.1", AddressKind::kLocal},
      {"172.31.255.255", AddressKind::kLocal},
      {"192.168.1.1", AddressKind::kLocal},
      {"169.254.169.254", AddressKind::kLocal},  // cloud metadata
      {"100.64.0.1", AddressKind::kLocal},
      {"[fe80::1]", AddressKind::kLocal},
      {"fd00::1", AddressKind::kLocal},
      {"::ffff:10.0.0.1", AddressKind::kLocal},
      {"64:ff9b::a00:1", AddressKind::kLocal},
      {"224.0.0.1", AddressKind::kLocal},
      {"printer.local", AddressKind::kLocal},
      {"router", AddressKind::kLocal},
      {"172.32.0.1", AddressKind::kPublic},
      {"8.8.8.8", AddressKind::kPublic},
      {"[2606:4700::1111]", AddressKind::kPublic},
      {"bato.to", AddressKind::kPublic},
      {"k07.mbxxx.org", AddressKind::kPublic},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfHost(c.host), c.kind) << c.host;

  // One local address in the list is enough to set allow_local: the third line pairs a public host
  // with [::1] and still expects true.
  EXPECT_FALSE(SitePolicy({"https://bato.to"})->allow_local);
  EXPECT_TRUE(SitePolicy({"http://127.0.0.1:8080"})->allow_local);
  EXPECT_TRUE(SitePolicy({"https://api.example.org", "http://[::1]:9/x"})->allow_local);
  EXPECT_TRUE(SitePolicy({"http://mirror.lan"})->allow_local);

  // The token is a named variable so that it lives through the checks below; CheckDestination is
  // not given 4321 as the reader's port and has to learn it from the token.
  OwnPortToken own(4321);
  const AddressPolicy strict, local{.allow_local = true};
  EXPECT_TRUE(CheckDestination(strict, "8.8.8.8", 4321));
  EXPECT_FALSE(CheckDestination(strict, "127.0.0.1", 80));
  EXPECT_FALSE(CheckDestination(strict, "10.0.0.1", 80));
  EXPECT_TRUE(CheckDestination(local, "127.0.0.1", 80));
  EXPECT_TRUE(CheckDestination(local, "10.0.0.1", 4321));
  EXPECT_FALSE(CheckDestination(local, "127.0.0.1", 4321));
  EXPECT_FALSE(CheckDestination(local, "localhost", 4321));
}

// Sets an environment variable for the scope.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, because the pointer from getenv may no
    // longer be valid after setenv or unsetenv.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Puts back the saved value, or removes the variable if there was none, so later tests in the
  // same process see the environment they would have seen anyway.
  ~Env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

TEST(AddressPolicyTest, ProxyAsCurlReadsTheEnvironment) {
  // Proxy variables of the machine running the test would change the answers, so the upper- and
  // lower-case forms are cleared too. The objects must stay in scope until the last ProxyFor call.
  Env http("http_proxy", "http://127.0.0.1:3128"), https("https_proxy", std::nullopt),
      https_upper("HTTPS_PROXY", std::nullopt), all("all_proxy", std::nullopt),
      all_upper("ALL_PROXY", std::nullopt),
      no("no_proxy", "127.0.0.1, .example.org,10.0.0.0/8,[::1]"),
      no_upper("NO_PROXY", std::nullopt);
  struct Case {
    const char* scheme;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"http", "k07.mbxxx.org", "http://127.0.0.1:3128"},
      {"http", "127.0.0.1", ""},
      {"http", "example.org", ""},
      {"http", "a.EXAMPLE.org", ""},
      {"http", "badexample.org", "http://127.0.0.1:3128"},
      {"http", "10.2.3.4", ""},
      {"http", "[::1]", ""},
      {"https", "k07.mbxxx.org", ""},  // no https proxy set
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFor(c.scheme, c.host), c.want) << c.host;
}

// Compresses everything in one deflate call. The checks are EXPECT and not ASSERT because a fatal
// assertion cannot be used in a function that returns a value.
std::string Gzip(const std::string& data) {
  z_stream z{};
  // A window of 15 bits plus 16 asks zlib for a gzip wrapper in place of its own header, which
  // matches the "gzip" content encoding the site announces.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is taken after deflateInit2 so that it reflects these settings; a buffer of that
  // size lets a single Z_FINISH call reach Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper bound to the bytes really written, so no padding follows the
  // gzip data.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class PolicyClient : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use both
  // servers without checking the pointers.
  void SetUp() override {
    auto site = FakeSite::Start();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    // Stands in for the reader: a server on another loopback port.
    auto reader = FakeSite::Start();
    ASSERT_TRUE(reader) << reader.error().message();
    reader_ = std::move(*reader);
    // The port is known only once the server runs, so the token comes last.
    own_ = std::make_unique<OwnPortToken>(reader_->port());
  }
  std::string ReaderUrl(const std::string& path) const { return reader_->base() + path; }

  // Members are destroyed in reverse order, so the token declared below goes before the server
  // whose port it names.
  std::unique_ptr<FakeSite> site_, reader_;
  std::unique_ptr<OwnPortToken> own_;
  HttpClient client_;
  // Only the kind of host matters for the policy: a loopback address yields allow_local, and port
  // 1 is not contacted.
  std::shared_ptr<const AddressPolicy> local_ = SitePolicy({"http://127.0.0.1:1"});
  std::shared_ptr<const AddressPolicy> public_only_ = SitePolicy({"https://bato.to"});
};

TEST_F(PolicyClient, RefusedAddressesAreNeverAsked) {
  const std::string image = site_->ImagePath(2000001, 0);
  site_->SetFault("/to-reader", {.location = ReaderUrl("/setting/set/theme/x")});
  site_->SetFault("/to-other", {.location = site_->base() + image});
  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<const AddressPolicy> policy;
    bool refused;
  };
  // The last column is the expected refusal. The row with a null policy shows that the reader's
  // port is barred even when no policy is passed, and the redirect rows show that a target named
  // by an answer is judged like a first address.
  const Case cases[] = {
      {"loopback for a public site", site_->base() + image, public_only_, true},
      {"localhost by name for a public site",
       "http://LocalHost:" + std::to_string(site_->port()) + image, public_only_, true},
      {"a local site's loopback", site_->base() + image, local_, false},
      {"the reader itself", ReaderUrl("/setting/set/theme/x"), local_, true},
      {"the reader itself, without a policy", ReaderUrl("/setting/set/theme/x"), nullptr, true},
      {"the reader as [::1] ", "http://[::1]:" + std::to_string(reader_->port()) + "/x", local_,
       true},
      {"a redirect to the reader", site_->base() + "/to-reader", local_, true},
      {"a redirect within the site", site_->base() + "/to-other", local_, false},
      {"a file address", "file:///etc/passwd", local_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_.Get(c.url, {.policy = c.policy});
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kAddressRefused)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      // For the redirect row, equal bytes prove that the client went on to the image and did not
      // return the redirect answer.
      EXPECT_EQ(r->body, site_->ImageBytes(2000001, 0));
    }
  }
  // An error alone could also come after a request had gone out; the empty log shows that none of
  // the refused cases reached the reader.
  EXPECT_TRUE(reader_->Log().empty());
}

TEST_F(PolicyClient, AnswersAreBoundedAfterDecoding) {
  // 64 MiB of zeros in 64 KiB: a page may come compressed, but only up to its bound.
  const std::string bomb = Gzip(std::string(64 << 20, '\0'));
  // Makes sure the fixture did shrink: 64 MiB of zeros must fit in less than 1 MiB.
  ASSERT_LT(bomb.size(), 1u << 20);
  site_->SetFault("/bomb",
                  {.body = bomb, .content_encoding = "gzip", .content_type = "image/webp"});
  // The body counts against the bound after decompression, so the small transfer size does not
  // help it through.
  auto page = client_.Get(site_->base() + "/bomb", {.max_body_bytes = kMaxPageBytes});
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(kBodyTooLarge)) << page.error().message();

  // Images are asked for as they are: the compressed bytes are what is kept.
  auto image = DownloadImage(client_, site_->base() + "/bomb", {.policy = local_});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(*image, bomb);
  // back() is the latest request, here the image download, so this check has to run before the log
  // is cleared.
  EXPECT_FALSE(site_->Requests().back().headers.contains("accept-encoding"));

  // An image over its bound fails once, without retries.
  site_->ClearLog();
  const std::string path = site_->ImagePath(2000001, 1);
  auto big =
      DownloadImage(client_, site_->base() + path,
                    {.backoff = std::chrono::milliseconds(1), .policy = local_, .max_bytes = 1000});
  ASSERT_FALSE(big);
  // The message must name the limit that was passed in, here 1000.
  EXPECT_NE(big.error().message().find("larger than 1000 bytes"), std::string::npos)
      << big.error().message();
  // With the log just cleared, a count of one means the failure was not tried again; the 1 ms
  // backoff would keep such a retry quick.
  EXPECT_EQ(site_->Count(path), 1u);
}

}  // namespace
}  // namespace inkloom::provider
