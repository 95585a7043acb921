// libFuzzer target: the TLS record header check and the ClientHello parse, on the input both as a
// record (header and body) and as bare handshake bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "inspect/tls_client_hello.hpp"

using namespace fg::inspect;

namespace {

void check(const ServerName& r) {
  if (r.error && !r.name.empty()) std::abort();  // a name comes only without an error
  for (char c : r.name)
    if (c >= 'A' && c <= 'Z') std::abort();  // names are lower-cased
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (size >= kTLSRecordHeaderSize) {
    if (const auto length = ParseTLSRecordHeader(in.first<kTLSRecordHeaderSize>())) {
      const auto body = in.subspan(kTLSRecordHeaderSize);
      check(ParseClientHello(body.first(std::min<size_t>(*length, body.size()))));
    }
  }
  check(ParseClientHello(in));
  return 0;
}
