#include "web/http_server.h"

#include <utility>  // before Asio: g++ 12 in C++23 mode needs std::exchange declared first

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "common/log.h"
#include "common/log_text.h"

namespace inkloom::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// After refusing an oversized body, what is read and dropped so the client
// sees the reply instead of a reset.
constexpr std::size_t kMaxDrainBytes = 16 << 20;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// One line (or block) to standard error in a single write, so entries of
// different threads never interleave. Each line's control characters are
// escaped: the reasons carry outside text (addresses, site messages).
void LogError(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    out += EscapeControls(std::string_view(text).substr(at, end - at));
    if (nl == std::string::npos) break;
    out += '\n';
    at = nl + 1;
  }
  log::Write(log::Stream::kErr, out);
}

Result<Fd> BindOne(int family, uint16_t port) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const char* addr = family == AF_INET ? "127.0.0.1" : "[::1]";
  auto fail = [&](const char* op, int err) {
    return Fail(fmt::format("listen tcp {}:{}: {}: {}", addr, port, op, ErrnoText(err)));
  };
  if (fd.get() < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sa->sin_port));
  }
  auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(sa->sin6_port));
}

// Splits a request target into escaped path and query. An absolute-form
// target ("http://host/p?q") is reduced to its path.
void SplitTarget(std::string_view target, Request& r) {
  std::string_view t = target;
  if (!t.starts_with('/')) {
    if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
      t.remove_prefix(scheme + 3);
      auto slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  auto q = t.find('?');
  r.Path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(t.substr(q + 1));
  if (auto hash = r.RawQuery.find('#'); hash != std::string::npos) r.RawQuery.resize(hash);
}

// Header values must never carry a line break onto the wire.
std::string SafeHeaderText(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string SerializeHead(Response& w, bool keep_alive, bool http10) {
  std::string_view body = w.Body();
  if (!w.Header.Has("Content-Type") && !body.empty() && BodyAllowed(w.Status))
    w.Header.Set("Content-Type", DetectContentType(body));
  std::string_view text = StatusText(w.Status);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", w.Status,
                                text.empty() ? fmt::format("status code {}", w.Status) : text);
  for (const auto& [k, v] : w.Header.fields()) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Connection") == 0 ||
        strcasecmp(k.c_str(), "Transfer-Encoding") == 0)
      continue;
    out += SafeHeaderText(k);
    out += ": ";
    out += SafeHeaderText(v);
    out += "\r\n";
  }
  if (!w.Header.Has("Date")) out += "Date: " + HttpDate() + "\r\n";
  if (BodyAllowed(w.Status)) out += fmt::format("Content-Length: {}\r\n", body.size());
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// A blocking stream over a connected socket, enough for Beast's synchronous
// reads: no I/O context, no reactor, one system call per read or write.
// Does not own the descriptor.
class FdStream {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FdStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // Reads after `when` fail with timed_out (the default is never); once
  // the first bytes have come, the rest must come within `then` of them.
  void SetDeadline(Clock::time_point when,
                   std::chrono::milliseconds then = std::chrono::milliseconds::zero()) {
    deadline_ = when;
    then_ = then;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    std::array<iovec, 16> iov;
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < iov.size(); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n++] = {b.data(), b.size()};
    }
    if (n == 0) {
      ec = {};
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    while (true) {
      // What has arrived is taken at once; only an empty socket waits, in
      // poll, so that the deadline holds.
      ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (got > 0) {
        if (then_.count() > 0) {
          deadline_ = Clock::now() + then_;
          then_ = std::chrono::milliseconds::zero();
        }
        ec = {};
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      int timeout = -1;
      if (deadline_ != Clock::time_point::max()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = asio::error::timed_out;
          return 0;
        }
        timeout = static_cast<int>(left);
      }
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, timeout);
      if (rc == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of `parts`, or fails.
  void WriteAll(std::initializer_list<std::string_view> parts, beast::error_code& ec) {
    std::array<iovec, 4> iov;
    int n = 0;
    for (auto p : parts)
      if (!p.empty() && n < 4) iov[n++] = {const_cast<char*>(p.data()), p.size()};
    int first = 0;
    while (first < n) {
      // sendmsg with MSG_NOSIGNAL: a client that went away must give an
      // error here, not a SIGPIPE that ends the process.
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = static_cast<size_t>(n - first);
      ssize_t put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, boost::system::system_category());
        return;
      }
      auto left = static_cast<std::size_t>(put);
      while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    ec = {};
  }

  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds then_{0};
};

// Tells handlers that their client went away, for every connection at
// once: one thread waits in epoll for the end of the sockets being watched,
// so that neither a watch nor its end waits for anything.
class GoneWatcher {
 public:
  GoneWatcher() = default;
  GoneWatcher(const GoneWatcher&) = delete;
  GoneWatcher& operator=(const GoneWatcher&) = delete;
  ~GoneWatcher() { Stop(); }

  // Calls `gone` once when the socket `fd` reports its end (the peer closed,
  // or this side shut it down), until the returned watch goes. `gone` runs
  // under the watcher's lock: it must return at once and touch no watch.
  // One watch per socket at a time; without the means to watch (no
  // descriptor to be had) the watch never fires.
  std::unique_ptr<ClientWatch> Watch(int fd, std::function<void()> gone);

  // Ends the thread; no watch may be left.
  void Stop();

 private:
  class Handle : public ClientWatch {
   public:
    Handle(GoneWatcher* owner, int fd, uint64_t id) : owner_(owner), fd_(fd), id_(id) {}
    ~Handle() override { owner_->Unwatch(fd_, id_); }

   private:
    GoneWatcher* owner_;
    int fd_;
    uint64_t id_;
  };

  bool StartLocked();
  void Unwatch(int fd, uint64_t id);
  void Run();

  static constexpr uint64_t kWakeId = 0;

  Fd epoll_, wake_;  // set once, before the thread starts; constant after
  std::mutex mu_;    // guards everything below; held while a `gone` runs
  std::thread thread_;
  bool stopped_ = false;
  uint64_t next_id_ = kWakeId + 1;  // ids are never reused: a late event finds no entry
  // Watches by id, registered with epoll until their watch goes; `gone`
  // is empty once it has been called.
  struct Entry {
    int fd;
    std::function<void()> gone;
  };
  std::unordered_map<uint64_t, Entry> watches_;
};

bool GoneWatcher::StartLocked() {
  if (thread_.joinable()) return true;
  if (stopped_) return false;
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (epoll.get() < 0 || wake.get() < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return false;
  // Set before the thread starts, which reads them without the lock.
  epoll_ = std::move(epoll);
  wake_ = std::move(wake);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    epoll_.Reset();
    wake_.Reset();
    return false;
  }
  return true;
}

std::unique_ptr<ClientWatch> GoneWatcher::Watch(int fd, std::function<void()> gone) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  if (StartLocked()) {
    // Only the end of the connection counts, not more bytes on it; one
    // report, then the socket is left alone until the watch goes.
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0)
      watches_.emplace(id, Entry{fd, std::move(gone)});
  }
  return std::make_unique<Handle>(this, fd, id);
}

void GoneWatcher::Unwatch(int fd, uint64_t id) {
  std::lock_guard lock(mu_);
  // Not there: it was never registered (and must not remove another's).
  if (watches_.erase(id) == 0) return;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void GoneWatcher::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread = std::move(thread_);
  }
  thread.join();
}

void GoneWatcher::Run() {
  std::array<epoll_event, 64> events;
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        if (stopped_) return;
        continue;
      }
      auto it = watches_.find(id);
      if (it == watches_.end() || !it->second.gone) continue;  // its watch went meanwhile
      std::function<void()> gone = std::move(it->second.gone);
      it->second.gone = nullptr;
      gone();
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  Handler handler;            // constant after construction
  HttpServerLimits limits;    // constant after construction
  std::vector<Fd> listeners;  // constant after construction; closed by the destructor
  uint16_t port = 0;
  Fd wake_read, wake_write;  // a byte on the pipe wakes Serve for Stop

  std::thread background;  // set by ServeInBackground, joined by Stop
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;  // held by Stop: a second caller waits for the first
  GoneWatcher gone;    // the handlers' watches of their connections

  std::mutex mu;  // guards open_fds, active, waiting, evicted and the workers
  std::condition_variable idle;
  std::set<int> open_fds;  // connections being served
  int active = 0;          // connections accepted and not yet closed
  // Connection threads: each serves one connection to its end, then the
  // next one accepted. One is started when every other is busy, so there
  // are never more than connections open at once (at most the cap, and the
  // few shut down to make room that are ending); Stop joins them.
  std::vector<std::thread> workers;
  std::deque<std::pair<int, std::string>> accepted;  // waiting for a worker
  size_t idle_workers = 0;
  bool workers_end = false;
  std::condition_variable work;
  // Open connections by descriptor: since when each has waited for a
  // request (steady-clock ticks), 0 while it is busy with one. The entries
  // are kept from accept to close; each connection's thread sets its own.
  std::map<int, std::atomic<int64_t>> waiting;
  int evicted = 0;  // connections shut down to make room, not yet ended
  std::set<int> evicted_fds;

  // Makes room for one more connection: true when there is room (shutting
  // down the longest-waiting one if needed). Needs `mu`.
  bool MakeRoom();

  // Hands an accepted connection (already counted) to a worker; false when
  // no thread at all can serve it.
  bool Dispatch(int fd, std::string peer);
  void Work();
  // The connection is closed; needs `mu`.
  void Forget(int fd);
  void ServeConnection(int fd, std::string peer);
  bool HandleOne(FdStream& sock, beast::flat_buffer& buf, const std::string& peer, bool first,
                 std::atomic<int64_t>& waiting_since);
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Port() const { return impl_->port; }

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(uint16_t port, Handler handler,
                                                       HttpServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  if (limits.max_connections <= 0) {
    // Descriptors are shared with the database, the site connections and
    // the threads' needs: a quarter of them for browsers.
    rlimit rl{};
    const rlim_t files = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    limits.max_connections = static_cast<int>(std::clamp<rlim_t>(files / 4, 16, 256));
  }
  impl->limits = limits;
  // With port 0 the kernel picks the IPv4 port; ::1 must then get the same
  // one, which someone may hold: try a few picks.
  for (int attempt = 0;; ++attempt) {
    auto v4 = BindOne(AF_INET, port);
    if (!v4) return std::unexpected(v4.error());
    uint16_t bound = BoundPort(v4->get());
    auto v6 = BindOne(AF_INET6, bound);
    if (!v6) {
      int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool has_ipv6 = probe >= 0;
      if (probe >= 0) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        // Port 0 always binds where ::1 exists; a failure means no IPv6 loopback.
        has_ipv6 = ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(probe);
      }
      if (has_ipv6) {
        if (port == 0 && attempt < 16) continue;
        return std::unexpected(v6.error());
      }
    }
    impl->port = bound;
    impl->listeners.push_back(std::move(*v4));
    if (v6) impl->listeners.push_back(std::move(*v6));
    break;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail("listen: pipe: " + ErrnoText(errno));
  impl->wake_read = Fd(pipefd[0]);
  impl->wake_write = Fd(pipefd[1]);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Status HttpServer::Serve() {
  Impl& s = *impl_;
  std::vector<pollfd> fds;
  for (auto& l : s.listeners) fds.push_back({l.get(), POLLIN, 0});
  fds.push_back({s.wake_read.get(), POLLIN, 0});
  auto backoff = std::chrono::milliseconds(0);
  while (!s.stopping.load()) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("accept: poll: " + ErrnoText(errno));
    }
    if (s.stopping.load()) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait a little and go on, as
          // open connections end and free them.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          LogError(fmt::format("{} http: Accept error: {}; retrying in {}ms\n", LocalTimestamp(),
                               ErrnoText(err), backoff.count()));
          std::this_thread::sleep_for(backoff);
          continue;
        }
        return Fail("accept: " + ErrnoText(err));
      }
      backoff = std::chrono::milliseconds(0);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A client that stops reading must not hold a thread forever.
      const auto io = s.limits.io_timeout;
      timeval tv{static_cast<time_t>(io.count() / 1000),
                 static_cast<suseconds_t>(io.count() % 1000 * 1000)};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string peer = PeerText(ss);
      {
        std::lock_guard lock(s.mu);
        if (!s.MakeRoom()) {
          // Every connection is busy with a request: this one is told so.
          static constexpr std::string_view kBusy =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 29\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
              "503 too many open connections";
          (void)!::send(c, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(c);
          continue;
        }
        s.open_fds.insert(c);
        s.waiting.try_emplace(c, std::chrono::steady_clock::now().time_since_epoch().count());
        ++s.active;
        if (s.Dispatch(c, peer)) continue;
        // No thread for this connection: drop it, keep serving the others.
        LogError(fmt::format("{} http: cannot serve {}: no thread\n", LocalTimestamp(), peer));
        s.Forget(c);
      }
    }
  }
  return {};
}

void HttpServer::ServeInBackground() {
  impl_->background = std::thread([this] {
    if (auto st = Serve(); !st) LogError(st.error().message() + "\n");
  });
}

void HttpServer::Shutdown() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  char b = 1;
  (void)!::write(s.wake_write.get(), &b, 1);
  std::lock_guard lock(s.mu);
  for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
}

bool HttpServer::WaitConnectionsEnded(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  return s.idle.wait_for(lock, timeout, [&] { return s.active == 0; });
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  std::lock_guard stop(s.stop_mu);
  Shutdown();
  if (s.background.joinable() && s.background.get_id() != std::this_thread::get_id())
    s.background.join();
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(s.mu);
    // Connections accepted while Serve still ran, after the shutdown above.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    s.idle.wait(lock, [&] { return s.active == 0; });
    s.workers_end = true;
    workers = std::move(s.workers);
    s.workers.clear();
  }
  s.work.notify_all();
  for (auto& t : workers) t.join();
  s.gone.Stop();
}

bool HttpServer::Impl::Dispatch(int fd, std::string peer) {
  accepted.emplace_back(fd, std::move(peer));
  if (idle_workers > 0) work.notify_one();
  // Each idle worker takes one connection; a new one for the rest.
  if (idle_workers >= accepted.size()) return true;
  try {
    workers.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // The busy ones take it as they end; with none, nobody would.
    if (workers.empty()) {
      accepted.pop_back();
      return false;
    }
  }
  return true;
}

void HttpServer::Impl::Work() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle_workers;
    work.wait(lock, [&] { return workers_end || !accepted.empty(); });
    --idle_workers;
    if (accepted.empty()) return;
    auto [fd, peer] = std::move(accepted.front());
    accepted.pop_front();
    lock.unlock();
    ServeConnection(fd, std::move(peer));
    lock.lock();
  }
}

void HttpServer::Impl::Forget(int fd) {
  // The descriptor leaves the set before it is closed, so Stop never shuts
  // down a number that has been reused.
  open_fds.erase(fd);
  waiting.erase(fd);
  if (evicted_fds.erase(fd)) --evicted;
  ::close(fd);
  --active;
  idle.notify_all();
}

bool HttpServer::Impl::MakeRoom() {
  if (active - evicted < limits.max_connections) return true;
  int oldest = -1;
  int64_t since = 0;
  for (const auto& [fd, w] : waiting) {
    const int64_t t = w.load();
    if (t != 0 && !evicted_fds.contains(fd) && (oldest < 0 || t < since)) {
      oldest = fd;
      since = t;
    }
  }
  if (oldest < 0) return false;
  // Its thread wakes from its wait with an error and ends the connection.
  ::shutdown(oldest, SHUT_RDWR);
  ++evicted;
  evicted_fds.insert(oldest);
  return true;
}

void HttpServer::Impl::ServeConnection(int fd, std::string peer) {
  try {
    FdStream sock(fd);
    beast::flat_buffer buf;
    std::atomic<int64_t>* waiting_since;
    {
      std::lock_guard lock(mu);
      waiting_since = &waiting.at(fd);  // the entry stays until this thread erases it
    }
    for (bool first = true; !stopping.load() && HandleOne(sock, buf, peer, first, *waiting_since);
         first = false) {
    }
  } catch (const std::exception& e) {
    LogError(
        fmt::format("{} http: connection from {} failed: {}\n", LocalTimestamp(), peer, e.what()));
  } catch (...) {
    LogError(fmt::format("{} http: connection from {} failed\n", LocalTimestamp(), peer));
  }
  std::lock_guard lock(mu);
  Forget(fd);
}

namespace {

void WriteAll(FdStream& sock, std::string_view a, std::string_view b, beast::error_code& ec) {
  sock.WriteAll({a, b}, ec);
}

// A bare reply to a request that never reached a handler; the connection closes after it.
void WriteBare(FdStream& sock, int status, std::string_view body) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
      status, StatusText(status));
  beast::error_code ec;
  WriteAll(sock, head, body, ec);
}

// Lets the client read the reply before the connection goes: stop sending,
// then read and drop what it still sends, up to a cap.
void LingeringClose(FdStream& sock) {
  beast::error_code ec;
  sock.ShutdownSend();
  std::array<char, 64 * 1024> scratch;
  std::size_t total = 0;
  while (total < kMaxDrainBytes) {
    std::size_t n = sock.read_some(asio::buffer(scratch), ec);
    if (ec) break;
    total += n;
  }
}

}  // namespace

// Reads one request, runs the handler and writes the reply. False ends the connection.
bool HttpServer::Impl::HandleOne(FdStream& sock, beast::flat_buffer& buf, const std::string& peer,
                                 bool first, std::atomic<int64_t>& waiting_since) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  // The body's size is judged once the header is in. (An empty optional would
  // read as a limit of zero in this Beast version.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  // Waiting for a request: a new connection as long as a header may take, a
  // kept-alive one longer; from its first byte the header must come within
  // the header time. Meanwhile it may be closed to make room.
  const auto wait = buf.size() == 0 && !first ? limits.idle_timeout : limits.header_timeout;
  sock.SetDeadline(FdStream::Clock::now() + wait, limits.header_timeout);
  try {
    http::read_header(sock, buf, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field of at most 64 KiB and throws past it.
    WriteBare(sock, 431, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec == asio::error::timed_out) return false;
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
        ec == asio::error::shut_down)
      return false;
    if (ec == http::error::header_limit)
      WriteBare(sock, 431, "431 Request Header Fields Too Large");
    else if (buf.size() > 0 || parser.got_some())
      WriteBare(sock, 400, "400 Bad Request");
    return false;
  }

  bool too_large = false;
  if (auto cl = parser.content_length(); cl && *cl > kMaxFormBody) {
    too_large = true;
  } else if (!parser.is_done()) {
    auto& h = parser.get();
    if (auto expect = h[http::field::expect]; beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      WriteAll(sock, kContinue, {}, ec);
      if (ec) return false;
    }
    parser.body_limit(kMaxFormBody);
    sock.SetDeadline(FdStream::Clock::now() + limits.io_timeout);
    http::read(sock, buf, parser, ec);
    if (ec == http::error::body_limit) {
      too_large = true;
    } else if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset)
        WriteBare(sock, 400, "400 Bad Request");
      return false;
    }
  }

  // Busy from here on, not one to close for room. Not before: a client that
  // sends its body slowly is still waiting to be served, and a few hundred
  // of them must not hold every connection the server allows.
  waiting_since.store(0);
  auto& msg = parser.get();
  Request r;
  r.Method = std::string(msg.method_string());
  r.Target = std::string(msg.target());
  SplitTarget(r.Target, r);
  for (const auto& f : msg) r.Header.Add(f.name_string(), f.value());
  if (!too_large) r.Body = std::move(msg.body());
  r.BodyTooLarge = too_large;
  r.RemoteAddr = peer;
  r.WatchClientGone = [this, fd = sock.fd()](std::function<void()> on_gone) {
    return gone.Watch(fd, std::move(on_gone));
  };
  const bool http10 = msg.version() == 10;
  const bool keep_alive = msg.keep_alive() && !too_large && !stopping.load();

  Response w;
  if (r.Target == "*") {
    if (r.Method != "OPTIONS") {
      WriteBare(sock, 400, "400 Bad Request");
      return false;
    }
  } else {
    try {
      handler(w, r);
    } catch (const RequestAborted& e) {
      LogError(fmt::format("{} http: request aborted serving {}: {}\n{}", LocalTimestamp(), peer,
                           e.what(), e.trace()));
      return false;
    } catch (const std::exception& e) {
      LogError(fmt::format("{} http: request aborted serving {}: {}\n", LocalTimestamp(), peer,
                           e.what()));
      return false;
    } catch (...) {
      LogError(fmt::format("{} http: request aborted serving {}: unknown exception\n",
                           LocalTimestamp(), peer));
      return false;
    }
  }

  // The body stays alive in `w` (or its shared buffer) until the write returns.
  std::string head = SerializeHead(w, keep_alive, http10);
  std::string_view body =
      (r.Method == "HEAD" || !BodyAllowed(w.Status)) ? std::string_view() : w.Body();
  WriteAll(sock, head, body, ec);
  if (ec) return false;
  if (too_large) {
    LingeringClose(sock);
    return false;
  }
  if (!keep_alive) {
    sock.ShutdownSend();
    return false;
  }
  waiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
  return true;
}

}  // namespace inkloom::web
