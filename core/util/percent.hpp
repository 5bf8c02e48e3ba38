#pragma once
// Percent-encoding (RFC 3986), one coder for every place that writes or reads
// it: the device name in the pairing link (the phone decodes it), the relay's
// query values and file URIs on the clipboard and in drags.
//
// Encoding leaves the unreserved characters (A-Z a-z 0-9 - . _ ~) as they are
// and writes every other byte as "%" and two upper-case hexadecimal digits,
// one escape per byte of UTF-8. Nothing is "+" for a space.
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// Escapes every byte but the unreserved characters and those in `keep`
// ("/" for the path of a file URI, whose segments are escaped one by one).
std::string percent_encode(std::string_view text, std::string_view keep = {});

// What percent_decode does with a "%" that is not followed by two
// hexadecimal digits.
enum class BadEscape {
  fail,  // the text does not decode: none
  keep,  // the "%" stays as it is and decoding goes on after it, as browsers read a URL
};

// Every "%" and two hexadecimal digits (either case) becomes that byte; "+"
// stays "+". The result may hold any byte, NUL and invalid UTF-8 included:
// the caller checks what it accepts.
std::optional<std::string> percent_decode(std::string_view text, BadEscape bad = BadEscape::fail);

}  // namespace zelto
