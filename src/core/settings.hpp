// The settings file: one JSON object read once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_decode.hpp"

namespace fg {

inline constexpr std::string_view kVersion = "1.0.4";

struct Setting {
  std::string Api;       // full URL of the panel endpoint
  std::string License;   // the node's key; its MD5 is the panel token
  int32_t NodeID = 0;    // the node's number
  std::string Proxy;     // "", "internal" or a proxy URL
  // Optional: full URLs of the address list and the managed-proxy list. Empty means the
  // default on the panel's host (see AddressListURL() and ProxyServiceURL()).
  std::string AddressListURL;
  std::string ProxyServiceURL;

  static constexpr auto Fields() {
    return std::make_tuple(json::field("Api", &Setting::Api), json::field("License", &Setting::License),
                           json::field("NodeID", &Setting::NodeID), json::field("Proxy", &Setting::Proxy),
                           json::field("AddressListURL", &Setting::AddressListURL),
                           json::field("ProxyServiceURL", &Setting::ProxyServiceURL));
  }

  // "https://" + host of Api + "/ip/cn.zone" unless set.
  std::string AddressListURLOrDefault() const;
  // "https://" + host of Api + "/private/proxy" unless set.
  std::string ProxyServiceURLOrDefault() const;
};

// The host[:port] part of an absolute URL, or empty when there is none.
std::string UrlHost(std::string_view url);

// Reads and decodes the settings file. Returns the error text on failure.
json::Result LoadSettingFile(const std::string& path, Setting& out);

// The process-wide settings, filled once by start-up before any task runs.
Setting& setting();

}  // namespace fg
