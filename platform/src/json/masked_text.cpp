#include "json/masked_text.hpp"

#include "json/text_scanner.hpp"
#include "json/writer.hpp"
#include "text/secret_mask.hpp"

namespace platform::json {

std::string mask_secrets_in_json(std::string json)
{
    // The secrets are taken once for the whole document. Our writer never
    // escapes a letter, so a document in which `Bearer` stands nowhere, with
    // no secret known, has nothing to mask: the common case, a look through
    // the text.
    const text::SecretMask mask = text::SecretMask::now();
    if (!mask.may_mask(json)) {
        return json;
    }
    std::string out;
    std::size_t copied = 0;  // bytes of `json` already in `out`
    std::string decoded;
    // Outside strings JSON holds no quote, so each quote found from here on
    // opens a string.
    for (std::size_t at = json.find('"'); at != std::string::npos; at = json.find('"', at)) {
        // Most strings hold no escape: their text is their bytes, looked
        // through where they stand.
        const std::size_t close = json.find_first_of("\"\\", at + 1);
        std::string_view text;
        std::size_t end = 0;
        if (close != std::string::npos && json[close] == '"') {
            text = std::string_view(json).substr(at + 1, close - at - 1);
            end = close + 1;
        } else {
            TextScanner scanner(std::string_view(json).substr(at));
            if (!scanner.parse_string(decoded)) {
                out.append(json, copied, at - copied);
                out += mask.mask_if_any(std::string_view(json).substr(at)).value_or(json.substr(at));
                return out;
            }
            text = decoded;
            end = at + scanner.consumed();
        }
        if (auto masked = mask.mask_if_any(text)) {
            out.append(json, copied, at - copied);
            append_string(out, *masked);
            copied = end;
        }
        at = end;
    }
    if (copied == 0) {
        return json;
    }
    out.append(json, copied);
    return out;
}

}  // namespace platform::json
