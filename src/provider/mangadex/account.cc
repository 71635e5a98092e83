/*
 * Gets OAuth tokens from the auth server with form POSTs, keeps them in memory and in a JSON
 * secrets file, and hands out the Bearer header for requests. A sign-in or a renewal builds a
 * form, sends it through TokenRequest, which tells final refusals from passing failures, and has
 * TakeAnswer copy the tokens out of the JSON. Both fill a local Tokens value and store it in
 * tokens_ last, so a passing failure leaves the earlier tokens in place. Where both locks are
 * needed, refresh_mu_ is taken before mu_, and mu_ is never held during a network wait.
 */
#include "provider/mangadex/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "provider/mangadex/api.h"

namespace inkloom::provider::mangadex {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A renewal this long before the access token's end, so that a request
// under way never carries one that expires on the way.
constexpr auto kRenewAhead = 60s;

// Percent-encodes each byte other than letters, digits and - . _ ~, so that a '&' or '=' inside a
// password cannot split the form. The loop variable is unsigned because isalnum is undefined for
// negative values; "a b&" becomes "a%20b%26".
std::string FormEncode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Only the values are encoded: a field name goes in as it is and must need no escaping.
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += FormEncode(value);
  }
  return out;
}

// The OAuth error of an auth-server answer: {"error","error_description"}.
struct OAuthError {
  std::string error;
  std::string description;
};
// An answer that is no JSON object with a string "error" gives nullopt, which is how TokenRequest
// tells a page in between from a refusal. With exceptions off, a parse failure yields a discarded
// value, for which is_object is false.
std::optional<OAuthError> ParseOAuthError(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return std::nullopt;
  OAuthError e{j["error"].get<std::string>(), {}};
  if (j.contains("error_description") && j["error_description"].is_string())
    e.description = j["error_description"].get<std::string>().substr(0, 200);
  return e;
}

// Reads errno when called, so it must come before any other call that could change it.
std::string ErrnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// mkdir -p with mode 0700 for the directories it makes.
Status MakeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Parents come first: for /a/b the call for /a runs before the mkdir of /a/b. A slash at
  // position 0 ends the recursion, since the root needs no making.
  if (auto parent = dir.rfind('/'); parent != std::string::npos && parent > 0)
    if (auto made = MakeDirectories(dir.substr(0, parent)); !made) return made;
  // EEXIST is no failure: another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(ErrnoText("cannot make the directory", dir));
  return {};
}

}  // namespace

std::optional<StoredAccount> LoadAccountFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which then
  // counts as no account.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The checks use the open descriptor, so they apply to the very file that is read. Anything but
  // a regular file under 1 MiB leaves the text empty, which does not parse and ends in nullopt.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing key and a value of the wrong type both read as "", so the one check at the end
  // covers them.
  auto str = [&](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  StoredAccount out{str("username"), str("client_id"), str("client_secret"), str("refresh_token"),
                    0};
  if (j.contains("refresh_expires_at") && j["refresh_expires_at"].is_number_integer())
    out.refresh_expires_at = j["refresh_expires_at"].get<int64_t>();
  // A renewal needs at least these two; an empty username or client secret is let through.
  if (out.client_id.empty() || out.refresh_token.empty()) return std::nullopt;
  return out;
}

Status SaveAccountFile(const std::string& path, const StoredAccount& account) {
  if (auto made = MakeDirectories(path.substr(0, path.rfind('/'))); !made) return made;
  const std::string text = json{{"username", account.username},
                                {"client_id", account.client_id},
                                {"client_secret", account.client_secret},
                                {"refresh_token", account.refresh_token},
                                {"refresh_expires_at", account.refresh_expires_at}}
                               .dump();
  // The temporary file lies beside the target, so that the rename stays on one file system and
  // swaps the file in one step. A leftover from an interrupted save is removed first, because
  // O_EXCL refuses an existing name.
  const std::string temp = path + ".new";
  (void)::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoText("cannot write", temp));
  // The mode is 0600 whatever the umask says.
  bool ok = ::fchmod(fd, 0600) == 0;
  // A short write counts as a failure, and the old file then stays as it was.
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which may set errno itself.
    const std::string why = ErrnoText("cannot write", path);
    (void)::unlink(temp.c_str());
    return Fail(why);
  }
  return {};
}

// The config is copied, but the HTTP client is held by reference and must outlive this object. An
// empty clock means the system clock.
Account::Account(const Config& config, HttpClient& http, Clock now,
                 std::chrono::milliseconds timeout)
    : config_(config),
      http_(http),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      timeout_(timeout),
      policy_(SitePolicy({config.auth})) {
  // The file holds no access token, so the first Authorization call after a start goes on to
  // Refresh.
  if (auto stored = LoadAccountFile(config_.secrets_file)) tokens_ = Tokens{std::move(*stored)};
}

std::string Account::TokenUrl() const {
  return config_.auth + "/realms/mangadex/protocol/openid-connect/token";
}

// The character after the base must be a slash, so a longer host name that merely begins with the
// base does not match: after "host", "host/x" passes and "host.other/x" does not.
bool Account::MaySeeToken(std::string_view url) const {
  for (const std::string& base : {config_.api, config_.auth})
    if (url.starts_with(base) && url.size() > base.size() && url[base.size()] == '/') return true;
  return false;
}

bool Account::SignedIn() const {
  std::lock_guard lock(mu_);
  return tokens_.has_value();
}

std::string Account::Username() const {
  std::lock_guard lock(mu_);
  return tokens_ ? tokens_->stored.username : std::string();
}

// Reading and clearing happen under one lock, so of two callers at once only one gets the
// sentence.
std::string Account::TakeNotice() {
  std::lock_guard lock(mu_);
  return std::exchange(notice_, {});
}

// Blocks until the HTTP client calls back. The callback refers to a promise on this stack, which
// holds because the function waits for it before returning; Start must therefore call back exactly
// once, also on failure. The label in what goes into the error line and also picks the reason
// shown for invalid_grant.
ApiResult<std::string> Account::TokenRequest(std::string form, std::string_view what) {
  RequestOptions request;
  request.method = HttpMethod::kPost;
  request.headers = {{"User-Agent", UserAgent()},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = std::move(form);
  request.timeout = timeout_;
  request.policy = policy_;
  request.max_body_bytes = 64 * 1024;
  std::promise<Result<HttpResponse>> promise;
  auto future = promise.get_future();
  const std::string url = TokenUrl();
  http_.Start(url, std::move(request),
              [&promise](Result<HttpResponse> r) { promise.set_value(std::move(r)); });
  auto answer = future.get();
  // The line names the request, never its body.
  const std::string line = fmt::format("POST {} ({})", url, what);
  if (!answer) {
    return std::unexpected(
        ApiError{ErrorKind::kOther, fmt::format("{}: {}", line, answer.error().message())});
  }
  if (answer->status == 200) return std::move(answer->body);
  const auto oauth = ParseOAuthError(answer->body);
  const std::string described =
      fmt::format("{}: HTTP {}{}", line, answer->status,
                  oauth ? fmt::format(" {}: {}", oauth->error, oauth->description) : "");
  // Only an OAuth answer that refuses the grant is final; a 429, a server
  // error or a page in between ("Just a moment...") passes.
  if (oauth && (answer->status == 400 || answer->status == 401) &&
      (oauth->error == "invalid_grant" || oauth->error == "unauthorized_client" ||
       oauth->error == "invalid_client")) {
    // This kind makes Refresh drop the account, so an error name added to the condition above
    // would end sign-ins too.
    ApiError e{ErrorKind::kSignIn, described};
    // The same invalid_grant means a wrong username or password at sign-in but a refused refresh
    // token at renewal; the other two errors concern the client.
    e.reason = oauth->error == "invalid_grant" && what == "sign-in"
                   ? std::string("MangaDex did not accept the username or password.")
               : oauth->error == "invalid_grant"
                   ? std::string("MangaDex ended the sign-in.")
                   : std::string("MangaDex did not accept the client id or client secret.");
    if (!oauth->description.empty()) e.reason += " (" + oauth->description + ")";
    return std::unexpected(std::move(e));
  }
  if (answer->status == 429) {
    return std::unexpected(
        ApiError{ErrorKind::kRateLimited, described, {}, RetryWait(*answer, now_())});
  }
  return std::unexpected(ApiError{ErrorKind::kOther, described});
}

// May change tokens even when it returns false, so callers pass a local copy and discard it on
// failure.
bool Account::TakeAnswer(std::string_view body, Tokens& tokens) const {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) return false;
  tokens.access_token = j["access_token"].get<std::string>();
  if (tokens.access_token.empty()) return false;
  const auto now = now_();
  int64_t lifetime = 900;  // the documented 15 minutes when the answer says nothing
  if (j.contains("expires_in") && j["expires_in"].is_number_integer())
    lifetime = std::max<int64_t>(j["expires_in"].get<int64_t>(), 0);
  // With 900 seconds, Authorization hands the token out for 840, because it renews 60 seconds
  // ahead. A lifetime of 0 makes it due at once.
  tokens.access_until = now + std::chrono::seconds(lifetime);
  // Some answers carry no new refresh token: the old one stays good.
  if (j.contains("refresh_token") && j["refresh_token"].is_string() &&
      !j["refresh_token"].get<std::string>().empty()) {
    tokens.stored.refresh_token = j["refresh_token"].get<std::string>();
    // The old token's end does not apply to the new one: it is unknown until the answer states it
    // below.
    tokens.stored.refresh_expires_at = 0;
  }
  if (j.contains("refresh_expires_in") && j["refresh_expires_in"].is_number_integer()) {
    // Seconds from now become an absolute time, which keeps its meaning across a restart: 1800 at
    // time 1000 is kept as 2800.
    tokens.stored.refresh_expires_at =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() +
        j["refresh_expires_in"].get<int64_t>();
  }
  return true;
}

ApiResult<void> Account::SignIn(const Credentials& c) {
  if (c.username.empty() || c.password.empty() || c.client_id.empty() || c.client_secret.empty()) {
    ApiError e{ErrorKind::kSignIn, "sign-in: a field is empty"};
    e.reason = "Fill in all four fields.";
    return std::unexpected(std::move(e));
  }
  // Held through the whole exchange, so that a renewal of the previous account cannot finish later
  // and overwrite the new tokens.
  std::lock_guard renewing(refresh_mu_);
  auto answer = TokenRequest(Form({{"grant_type", "password"},
                                   {"username", c.username},
                                   {"password", c.password},
                                   {"client_id", c.client_id},
                                   {"client_secret", c.client_secret}}),
                             "sign-in");
  if (!answer) return std::unexpected(answer.error());
  Tokens fresh{StoredAccount{c.username, c.client_id, c.client_secret, {}, 0}};
  // The refresh token starts out empty here, so unlike a renewal, a sign-in fails when the answer
  // brings none.
  if (!TakeAnswer(*answer, fresh) || fresh.stored.refresh_token.empty())
    return std::unexpected(ApiError{
        ErrorKind::kOther, fmt::format("POST {} (sign-in): no tokens in the answer", TokenUrl())});
  if (!config_.secrets_file.empty()) {
    // Saved before tokens_ is set, so a caller that gets this error has not been signed in by the
    // call.
    if (auto saved = SaveAccountFile(config_.secrets_file, fresh.stored); !saved) {
      ApiError e{ErrorKind::kOther, saved.error().message()};
      e.reason = "The sign-in worked, but the reader could not keep it: " + saved.error().message();
      return std::unexpected(std::move(e));
    }
  }
  std::lock_guard lock(mu_);
  tokens_ = std::move(fresh);
  notice_.clear();
  return {};
}

// Memory and file go under the same lock that Refresh holds while saving. The caller must not hold
// mu_, which is not recursive. An empty notice clears a pending one.
void Account::Forget(std::string notice) {
  std::lock_guard lock(mu_);
  tokens_.reset();
  notice_ = std::move(notice);
  if (!config_.secrets_file.empty()) (void)::unlink(config_.secrets_file.c_str());
}

// Does not take refresh_mu_, so it need not wait for a renewal under way; that renewal finds
// tokens_ empty afterwards and discards its result.
void Account::SignOut() {
  std::optional<StoredAccount> was;
  {
    std::lock_guard lock(mu_);
    // Copied before Forget, because the revocation still needs the refresh token and the client's
    // id and secret.
    if (tokens_) was = tokens_->stored;
  }
  Forget({});
  if (!was) return;
  // Keycloak's revocation endpoint; its answer changes nothing here.
  RequestOptions request;
  request.method = HttpMethod::kPost;
  request.headers = {{"User-Agent", UserAgent()},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = Form({{"token", was->refresh_token},
                       {"token_type_hint", "refresh_token"},
                       {"client_id", was->client_id},
                       {"client_secret", was->client_secret}});
  request.timeout = std::min(timeout_, std::chrono::milliseconds(5000));
  request.policy = policy_;
  request.max_body_bytes = 64 * 1024;
  std::promise<void> done;
  http_.Start(config_.auth + "/realms/mangadex/protocol/openid-connect/revoke", std::move(request),
              [&done](Result<HttpResponse>) { done.set_value(); });
  // The wait also keeps the promise alive until the callback has used it.
  done.get_future().wait();
}

ApiResult<std::string> Account::Authorization() {
  {
    std::lock_guard lock(mu_);
    if (!tokens_) return std::unexpected(ApiError{ErrorKind::kSignIn, "not signed in to MangaDex"});
    // The inner scope releases mu_ before Refresh, which locks it again.
    if (!tokens_->access_token.empty() && now_() + kRenewAhead < tokens_->access_until)
      return "Bearer " + tokens_->access_token;
  }
  return Refresh({});
}

// Naming the refused header stops Refresh from returning that same token while its stated lifetime
// still runs.
ApiResult<std::string> Account::Renewed(std::string_view stale) { return Refresh(stale); }

ApiResult<std::string> Account::Refresh(std::string_view stale) {
  // Callers at once queue here; the first renews, and the others meet its token in the check
  // below.
  std::lock_guard renewing(refresh_mu_);
  Tokens current;
  {
    std::lock_guard lock(mu_);
    if (!tokens_) return std::unexpected(ApiError{ErrorKind::kSignIn, "not signed in to MangaDex"});
    // Another call renewed it meanwhile: share its token.
    const std::string header = "Bearer " + tokens_->access_token;
    // If two callers bring the stale header of token t1, the first renews to t2; the second then
    // sees a header other than its own and returns it without a request. The empty stale from
    // Authorization matches no header, so any token not yet due is shared.
    if (!tokens_->access_token.empty() && now_() + kRenewAhead < tokens_->access_until &&
        header != stale)
      return header;
    // Works on a copy, so that mu_ is free while the server answers.
    current = *tokens_;
  }
  auto answer = TokenRequest(Form({{"grant_type", "refresh_token"},
                                   {"refresh_token", current.stored.refresh_token},
                                   {"client_id", current.stored.client_id},
                                   {"client_secret", current.stored.client_secret}}),
                             "renewal");
  if (!answer) {
    if (answer.error().kind == ErrorKind::kSignIn) {
      Forget(
          "Your MangaDex sign-in has ended. Sign in again on the account page; until then the "
          "reader reads MangaDex as a guest.");
    }
    return std::unexpected(answer.error());
  }
  // Remembered because TakeAnswer may replace it; the file is rewritten only when it changed.
  const std::string old_refresh = current.stored.refresh_token;
  if (!TakeAnswer(*answer, current))
    return std::unexpected(
        ApiError{ErrorKind::kOther,
                 fmt::format("POST {} (renewal): no access token in the answer", TokenUrl())});
  std::lock_guard lock(mu_);
  // A sign-out may have come during the request; storing the answer now would sign the user in
  // again.
  if (!tokens_) return std::unexpected(ApiError{ErrorKind::kSignIn, "signed out meanwhile"});
  // A new refresh token must outlive a restart (the old one may be spent);
  // written under the lock, so that a sign-out cannot be undone by it.
  if (current.stored.refresh_token != old_refresh && !config_.secrets_file.empty())
    (void)SaveAccountFile(config_.secrets_file, current.stored);
  *tokens_ = current;
  return "Bearer " + tokens_->access_token;
}

}  // namespace inkloom::provider::mangadex
