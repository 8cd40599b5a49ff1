#include "json/masked_text.hpp"

#include "json/text_scanner.hpp"
#include "json/writer.hpp"
#include "text/secret_mask.hpp"

namespace platform::json {

std::string mask_secrets_in_json(std::string_view json)
{
    std::string out;
    std::size_t copied = 0;  // bytes of `json` already in `out`
    std::string decoded;
    // Outside strings JSON holds no quote, so each quote found from here on
    // opens a string.
    for (std::size_t at = json.find('"'); at != std::string_view::npos; at = json.find('"', at)) {
        TextScanner scanner(json.substr(at));
        if (!scanner.parse_string(decoded)) {
            out.append(json, copied, at - copied);
            out += text::mask_secrets(json.substr(at));
            return out;
        }
        const std::size_t end = at + scanner.consumed();
        std::string masked = text::mask_secrets(decoded);
        if (masked != decoded) {
            out.append(json, copied, at - copied);
            append_string(out, masked);
            copied = end;
        }
        at = end;
    }
    if (copied == 0) {
        return std::string(json);
    }
    out.append(json, copied);
    return out;
}

}  // namespace platform::json
