/*
 * Reads the settings file into a Setting, derives default URLs from the host of Api, and holds the
 * process-wide instance. LoadSettingFile reads the whole file, then decodes into a fresh Setting
 * and copies it to the caller's value only on success, so a failed load leaves that value
 * unchanged.
 */
#include "core/settings.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fg {

std::string UrlHost(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

std::string Setting::AddressListURLOrDefault() const {
  return AddressListURL.empty() ? "https://" + UrlHost(Api) + "/ip/cn.zone" : AddressListURL;
}

std::string Setting::ProxyServiceURLOrDefault() const {
  return ProxyServiceURL.empty() ? "https://" + UrlHost(Api) + "/private/proxy" : ProxyServiceURL;
}

json::Result LoadSettingFile(const std::string& path, Setting& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      const std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Setting decoded;
  if (auto err = json::Decode(text, decoded)) return err;
  out = std::move(decoded);
  return std::nullopt;
}

// The function-local static is built on the first call.
Setting& setting() {
  static Setting s;
  return s;
}

}  // namespace fg
