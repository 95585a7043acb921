// Internals of the request helper, exposed for tests and benchmarks only.
#pragma once

#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstddef>

#include "panel/request.hpp"

namespace fg::panel::detail {

struct CurlOptions {
  // Overall limit for dial, TLS, redirects and body.
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
  // Trust store for HTTPS; null means the built-in roots.
  X509_STORE* roots = nullptr;
};

CurlResult CurlWith(const CurlOptions& options, std::string_view method, const std::string& url,
                    std::string_view body, const std::map<std::string, std::string>& headers);

// Builds a store from PEM text: every CERTIFICATE block that parses is added, the others are
// skipped. `count` receives the number of certificates added. The caller owns the store.
X509_STORE* StoreFromPem(std::string_view pem, std::size_t* count);

// The built-in roots (built once by InitRequestHelper) and how many certificates they hold.
X509_STORE* PublicRoots();
std::size_t PublicRootsCount();

}  // namespace fg::panel::detail
