// Panel requests: the JSON envelope and how a reply is classified.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_decode.hpp"
#include "panel/request.hpp"

namespace fg::panel {

// {"Action":"<action>","NodeID":<id>,"Token":"<md5 of license>","Version":"1.0.4"}, no spaces.
std::string Envelope(std::string_view action);

// What a reply means, tested in this order: 204, 503, transport error, body not valid for the
// record, otherwise accepted (whatever the status code).
template <class T>
struct Reply {
  enum Kind { NoContent, PanelError, RequestError, Invalid, Accepted } kind = RequestError;
  std::string text;  // PanelError: the panel's body; RequestError/Invalid: the error text
  T value{};         // Accepted: the decoded record (nothing of an invalid body is kept)
};

// Sends `action` to the panel (POST to Setting.Api) and classifies the reply.
// `honour204` false skips the 204 test (the body is then decoded like any other).
template <class T>
Reply<T> Ask(std::string_view action, bool honour204 = true);

// Classifies an already received response (exposed for tests).
template <class T>
Reply<T> Classify(const CurlResult& result, bool honour204 = true) {
  Reply<T> reply;
  if (honour204 && result.status == 204) {
    reply.kind = Reply<T>::NoContent;
  } else if (result.status == 503) {
    reply.kind = Reply<T>::PanelError;
    reply.text = result.body;
  } else if (result.error) {
    reply.kind = Reply<T>::RequestError;
    reply.text = *result.error;
  } else if (auto err = json::Decode(result.body, reply.value)) {
    reply.kind = Reply<T>::Invalid;
    reply.text = *err;
    reply.value = T{};
  } else {
    reply.kind = Reply<T>::Accepted;
  }
  return reply;
}

CurlResult SendAction(std::string_view action);

template <class T>
Reply<T> Ask(std::string_view action, bool honour204) {
  return Classify<T>(SendAction(action), honour204);
}

}  // namespace fg::panel
