#pragma once
// The base64 encoders of RFC 4648: the standard form with padding (file
// bytes on the page bridge) and the URL form without it (device keys and
// signatures for the gateway). Each reader keeps its own rules for what
// it refuses.
#include <string>
#include <string_view>

namespace marlune::base64 {

enum class Form {
  Standard,  // "+/", padded with "="
  Url,       // "-_", no padding
};

std::string encode(std::string_view bytes, Form form);

}  // namespace marlune::base64
