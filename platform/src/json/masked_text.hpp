#pragma once

#include <string>

namespace platform::json {

// `json` (JSON text: one value, or one per line) with every string in it,
// member names included, masked as `text::mask_secrets` masks text. Each
// string is read with its escapes resolved, so a key that a JSON escape
// splits (a line break between two halves is `\n` in the text) is still
// found; a string the mask leaves as it was keeps its bytes, and one it
// changes is written back as `append_string` writes strings. What lies
// outside strings (numbers, literals, layout) is copied as it stands; a
// string that does not end, or holds a bad escape, is masked as plain text
// from its opening quote to the end. A document with nothing to mask is
// given back as it came, uncopied. Never fails.
std::string mask_secrets_in_json(std::string json);

}  // namespace platform::json
