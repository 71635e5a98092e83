#include "app/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace inkloom::app {

namespace {

constexpr std::string_view kDirName = "Inkloom";
constexpr std::string_view kFileName = "db.sqlite";

std::string SysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string CleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." of a relative path, which stay
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view e = path.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> getDbPath() {
  std::string cache = Getenv("XDG_CACHE_HOME");
  if (cache.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty()) return Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
    cache = home + "/.cache";
  }
  const std::string dir = CleanFilePath(cache + "/" + std::string(kDirName));
  const std::string file = CleanFilePath(dir + "/" + std::string(kFileName));

  struct stat st;
  // A fresh account (root, or one made by useradd -m) has no ~/.cache; the
  // base-directory rules say whoever writes there first creates it, private
  // to the user. Only that one directory: a missing one above it still stops.
  const std::string cache_dir = CleanFilePath(cache);
  if (::stat(cache_dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (::mkdir(cache_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(SysError("mkdir", cache_dir, errno));
  }
  // Only "does not exist" creates anything; any other answer is left to the
  // database open to report.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (::mkdir(dir.c_str(), 0777) != 0) return Fail(SysError("mkdir", dir, errno));
  }
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(SysError("open", file, errno));
    if (::close(fd) != 0) return Fail(SysError("close", file, errno));
  }
  return file;
}

}  // namespace inkloom::app
