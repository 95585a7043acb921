/*
 * Builds the restore text for the address set, writes it to a freshly created file and loads it
 * with the ipset tool. loadAddressSet runs that sequence at most once per process through a once
 * flag: it destroys any existing set, downloads the list, writes the file, restores from it and
 * removes it. A failed download or write is logged and ends the attempt, and the attempt is not
 * repeated.
 */
#include "host/address_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/logger.hpp"
#include "core/settings.hpp"
#include "host/command.hpp"
#include "panel/request.hpp"

namespace fg::host {
namespace {

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::system_category().message(err);
  return text;
}

void LoadOnce() {
  logger::Info("Clean up ipset list");
  Exec("ipset destroy china-mainland");

  const auto reply = panel::Curl("GET", setting().AddressListURLOrDefault(), "");
  if (reply.error) {
    logger::Error("Get China Mainland ip list error :", *reply.error);
    return;
  }

  if (auto err = WriteNewFile(kAddressSetFile, AddressSetRestoreText(reply.body))) {
    logger::Error("Save china ip list error :", *err);
    return;
  }
  Exec("ipset restore -f /tmp/cn.zone");
  ::unlink(kAddressSetFile);
}

}  // namespace

std::string AddressSetRestoreText(std::string_view list) {
  std::string out = "create china-mainland hash:net family inet hashsize 4096 maxelem 4294967295\n";
  out.reserve(out.size() + list.size() + list.size() / 8 * 20);
  size_t start = 0;
  // The <= lets a last line without a line feed through; "a\nb" and "a\nb\n" both give two add
  // lines, because the empty tail of the second is skipped.
  while (start <= list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view line = list.substr(start, end - start);
    // An add line without an element makes the restore tool reject the whole file.
    if (!line.empty()) {
      out += "add china-mainland ";
      out += line;
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> WriteNewFile(const std::string& path, std::string_view text) {
  // The directory may be writable by anyone: never reuse or follow what is already there.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoText("remove", path, errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoText("open", path, errno);
  // The process umask must not narrow the permission bits.
  if (::fchmod(fd, 0644) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoText("chmod", path, err);
  }
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      // A write interrupted by a signal is retried; a short write advances off, and the loop goes
      // on until the whole text is written.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return ErrnoText("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return ErrnoText("close", path, errno);
  return std::nullopt;
}

void loadAddressSet() {
  static std::once_flag once;
  std::call_once(once, LoadOnce);
}

}  // namespace fg::host
