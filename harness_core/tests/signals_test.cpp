// Failure kinds, deferred tools and session ids read from finished runs.
#include <gtest/gtest.h>

#include <string>

#include "domain/events/session_id.hpp"
#include "domain/signals/failure_signals.hpp"
#include "file_bytes.hpp"

namespace {

using namespace tavrin_core::domain::signals;
using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::events::is_reusable_session_id;
using tavrin_core::domain::events::session_id_from_output;

// One text and the kind it must classify as; an empty expected value means that no phrase or
// status code may match.
struct ClassifyCase {
    const char* name;
    const char* text;
    std::optional<FailureKind> expected;
};

// Phrases are tried in the order of their list on lower-cased text, so `429: unknown model` is
// model_not_found although 429 stands first in it. A status code counts only when it stands apart
// from letters and digits of any script: 14290 holds 429 but has digits on both sides, and `a403`
// has a letter before it. Punctuation, spaces, full-width brackets and an ill-formed byte all set
// a code free.
TEST(FailureSignals, ClassifiesPhrasesInListOrder) {
    // A mark or joiner takes the side of what it is attached to. In U+0915 U+0940 403 the vowel
    // sign belongs to a letter, so the code is glued to a word; after a space the same kind of
    // mark leaves it free. A zero width space separates, a word joiner does not. Escapes are read
    // as what they stand for: a backslash and n before 429 is a line break, but with two
    // backslashes the n is a plain letter and hides the code.
    const ClassifyCase cases[] = {
        {"list order beats position", "429: unknown model", FailureKind::model_not_found},
        {"lower-cased first", "Invalid API Key", FailureKind::auth},
        {"status code alone", "HTTP 429", FailureKind::rate_limit},
        {"status code inside a number", "took 14290 ms", std::nullopt},
        {"status code after a digit", "id 1403", std::nullopt},
        {"status code between punctuation", "\"status\":401,", FailureKind::auth},
        {"status code after a word", "HTTP 403", FailureKind::auth},
        {"status code after an equals sign", "status=429, retrying", FailureKind::rate_limit},
        {"status code before a colon", "error 401: bad key", FailureKind::auth},
        {"status code after a letter", "id a403", std::nullopt},
        {"status code before a letter", "id 403b", std::nullopt},
        {"status code inside a hex id", "request 0b429e1f failed", std::nullopt},
        {"status codes inside a UUID", "session 0b429e1f-6c3d-4f2a-b401-d77e5a9c3b18 ended",
         std::nullopt},
        {"status code after a non-ASCII letter", "\u041a\u043e\u0434403", std::nullopt},
        {"status code after a non-ASCII digit", "\u0664429", std::nullopt},
        {"status code after a no-break space", "HTTP\u00a0429", FailureKind::rate_limit},
        {"status code in full-width brackets", "\u30a8\u30e9\u30fc\uff08403\uff09", FailureKind::auth},
        {"status code after an ill-formed byte", "\xff" "401", FailureKind::auth},
        {"status code after an escaped newline", "failed:\\n429", FailureKind::rate_limit},
        {"status code after an escaped backslash and n", "C:\\\\n429", std::nullopt},
        {"status code after a Devanagari vowel sign", "\u0915\u0940403", std::nullopt},
        {"status code after Thai vowel and tone marks", "\u0e17\u0e35\u0e48403", std::nullopt},
        {"status code after an enclosing mark on a digit", "1\u20dd429", std::nullopt},
        {"status code after a mark on a space", "HTTP \u0301403", FailureKind::auth},
        {"status code after a mark at the start", "\u0301401", FailureKind::auth},
        {"status code before a mark", "HTTP 429\u0301", FailureKind::rate_limit},
        {"status code before a mark on a letter", "HTTP 429\u0301a", std::nullopt},
        {"status code after a ZWNJ in a Persian word", "request failed, word \u062e\u200c403",
         std::nullopt},
        {"status code after a ZWJ in a Devanagari word", "request failed, id \u0915\u200d403",
         std::nullopt},
        {"status code after a vowel sign and a ZWJ", "\u0915\u094d\u200d403", std::nullopt},
        {"status code after a word joiner", "id\u2060403", std::nullopt},
        {"status code before a ZWJ in a word", "id 403\u200d\u0915", std::nullopt},
        {"status code before a ZWNJ", "HTTP 403\u200c Forbidden", FailureKind::auth},
        {"status code after a ZWNJ on a space", "HTTP \u200c403", FailureKind::auth},
        {"status code after a zero width space", "\u0e1c\u0e34\u0e14\u200b403", FailureKind::auth},
        {"status code after an escaped ZWNJ", R"(\u062e\u200c403)", std::nullopt},
        {"status code before a space and a word", "HTTP 403 Forbidden", FailureKind::auth},
        {"status code after an escaped full-width colon", R"(\u72b6\u6001\u7801\uff1a403)", FailureKind::auth},
        {"status code after an escaped letter", R"(id \u0061403)", std::nullopt},
        {"status code after an escaped vowel sign", R"(\u0915\u0940403)", std::nullopt},
        {"status code written as escapes", R"(HTTP \u0034\u0032\u0039)", FailureKind::rate_limit},
        {"status code after a backslash that escapes nothing", R"(C:\x\403)", FailureKind::auth},
        {"quota", "Your credit balance is too low", FailureKind::quota},
        {"non-ASCII lower-casing", "ÜNKNOWN MODEL? no: Ünauthorized", std::nullopt},
        {"non-ASCII text around a phrase", "Fehler: FORBIDDEN – Zugriff verweigert", FailureKind::auth},
        {"empty", "", std::nullopt},
    };
    // The row with an ill-formed byte splits its literal after `\xff`, because the digits of 401
    // would otherwise be read as part of the hex escape.
    for (const auto& c : cases) {
        EXPECT_EQ(classify_text(c.text), c.expected) << c.name;
    }
}

// `hit` says whether any usage limit is reported. The kind itself is not compared here, only
// whether there is one.
struct LimitCase {
    const char* name;
    const char* text;
    bool hit;
};

// After `hit your`, the word `limit` must be the first or second word. In `hit your weekly usage
// limit` it is the third, so that text alone is no hit; the row that adds `Weekly limit reached`
// passes through that fixed phrase instead.
TEST(FailureSignals, UsageLimitNeedsLimitAsOneOfTheNextTwoWords) {
    // The words must stand free as status codes do. A circled letter is a symbol and does not
    // glue, while U+0345 straight after `your` belongs to its last letter and joins it to `limit`;
    // after a space the same mark does no harm. A glued first occurrence does not end the search:
    // in `ahit your limit; hit your limit` the second one counts.
    const LimitCase cases[] = {
        {"limit next", "You've hit your limit · resets 5pm", true},
        {"limit second", "you hit your usage limit", true},
        {"limit third", "you hit your weekly usage limit", false},
        {"limit third but fixed phrase", "hit your weekly usage limit. Weekly limit reached", true},
        {"glued to a letter", "xhit your limit", false},
        {"glued after", "hit yours limit", false},
        {"glued to a non-ASCII letter", "\u00e9hit your limit", false},
        {"after a circled letter, a symbol", "\u24cdhit your limit", true},
        {"a combining mark is no letter", "hit your \u0345limit", true},
        {"glued after through a combining mark", "hit your\u0345limit", false},
        {"glued before through a ZWNJ", "\u062e\u200chit your limit", false},
        {"second occurrence counts", "ahit your limit; hit your limit", true},
        {"after an escaped newline", "Error:\\nhit your limit", true},
        {"after a Devanagari vowel sign", "\u0915\u0940hit your limit", false},
        {"after an escaped space", R"(You've\u0020hit your limit)", true},
        {"usage limit reached", "Usage limit reached for today", true},
    };
    for (const auto& c : cases) {
        auto kind = usage_limit_hit(HarnessFamily::claude_code, c.text, true);
        EXPECT_EQ(kind.has_value(), c.hit) << c.name;
    }
    // The text that hits with true gives nothing with false, so the last argument switches the
    // rule off whatever the words say.
    EXPECT_FALSE(usage_limit_hit(HarnessFamily::claude_code, "hit your limit", false));
    // The rule belongs to claude_code; another family gets nothing from the same words and the
    // same flag.
    EXPECT_FALSE(usage_limit_hit(HarnessFamily::codex, "hit your limit", true));
}

// One capture with both streams. The expected signal names the stream it was found on, an optional
// detail and the kind, and the three are compared together.
struct CaptureCase {
    const char* name;
    HarnessFamily family;
    std::string out;
    std::string err;
    std::optional<FailureSignal> expected;
};

// Each rule is tried on standard error and then on standard output before the next rule gets its
// turn. That is why a usage limit on standard output beats the trusted-directory text on standard
// error, and `Session Not Found` on standard output beats `quota` on standard error: the general
// phrases come last.
TEST(FailureSignals, ScanCaptureTestsRuleByRuleStderrFirst) {
    // A flat, short object is cut out of the text around it and returned whole as the signal's
    // detail.
    const std::string flat = R"({"type":"error","input_error_code":"input_too_large","max":10})";
    // The padding of 520 characters makes the object too long to be kept as a detail. The kind
    // must still be found; only the detail is dropped.
    const std::string big = R"({"pad":")" + std::string(520, 'x') + R"(","input_error_code":"input_too_large"})";
    // An object with another one inside it gives no detail either, although it is short.
    const std::string nested = R"({"a":{"b":1},"input_error_code":"input_too_large"})";
    // Usage on standard output, here 12 input tokens, cancels the usage-limit reading of the very
    // text that gives quota in the first row. The login text gives auth for both families:
    // claude_code has a test for it, and the other family gets there by the general phrases.
    // Escaped and raw spellings of one character must give the same answer, so the full-width
    // colon frees 403 both ways.
    const CaptureCase cases[] = {
        {"usage limit on stderr", HarnessFamily::claude_code, "", "You've hit your limit",
         FailureSignal{"stderr", std::nullopt, FailureKind::quota}},
        {"usage limit with usage shown", HarnessFamily::claude_code,
         R"({"usage":{"input_tokens":12}})", "You've hit your limit", std::nullopt},
        {"login test", HarnessFamily::claude_code, "Invalid API key · Please run /login", "",
         FailureSignal{"stdout", std::nullopt, FailureKind::auth}},
        {"login for another family via phrases", HarnessFamily::other,
         "Invalid API key · Please run /login", "",
         FailureSignal{"stdout", std::nullopt, FailureKind::auth}},
        {"usage limit beats trust", HarnessFamily::claude_code, "usage limit reached",
         "not inside a trusted directory",
         FailureSignal{"stdout", std::nullopt, FailureKind::quota}},
        {"input too large with detail", HarnessFamily::other, "",
         "error: request failed " + flat + " trailing",
         FailureSignal{"stderr", flat, FailureKind::input_too_large}},
        {"input too large, object too long", HarnessFamily::other, "", big,
         FailureSignal{"stderr", std::nullopt, FailureKind::input_too_large}},
        {"input too large, nested object", HarnessFamily::other, "", nested,
         FailureSignal{"stderr", std::nullopt, FailureKind::input_too_large}},
        {"session test before phrases", HarnessFamily::other, "Session Not Found", "quota",
         FailureSignal{"stdout", std::nullopt, FailureKind::session_not_found}},
        {"phrases last", HarnessFamily::codex, "", "429 Too Many Requests",
         FailureSignal{"stderr", std::nullopt, FailureKind::rate_limit}},
        {"a code after an escaped full-width colon", HarnessFamily::other,
         R"({"type":"error","message":"\u72b6\u6001\u7801\uff1a403"})", "",
         FailureSignal{"stdout", std::nullopt, FailureKind::auth}},
        {"the same code written raw", HarnessFamily::other,
         "{\"type\":\"error\",\"message\":\"\u72b6\u6001\u7801\uff1a403\"}", "",
         FailureSignal{"stdout", std::nullopt, FailureKind::auth}},
        {"a code after an escaped vowel sign on stderr", HarnessFamily::other, "",
         R"(error: {"message":"\u0915\u0940403"})", std::nullopt},
        {"a code after an escaped ZWNJ on stderr", HarnessFamily::other, "",
         R"(error: {"message":"word \u062e\u200c403"})", std::nullopt},
        {"a code after a raw ZWJ on stdout", HarnessFamily::other,
         "{\"type\":\"error\",\"message\":\"id \u0915\u200d403\"}", "", std::nullopt},
        {"nothing", HarnessFamily::other, "all good", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_capture(c.family, c.out, c.err), c.expected) << c.name;
    }
}

// Adds the output format, which selects the scan_capture overload that tells reported failures
// from what the model said.
struct JsonCaptureCase {
    const char* name;
    HarnessFamily family;
    OutputFormat format;
    std::string out;
    std::string err;
    std::optional<FailureSignal> expected;
};

// A harness of JSON output is read for what it reported as a failure: its
// error events, failed turn or result, standard error and the lines of
// standard output that are no JSON. What its model said, thought or ran is
// never a failure, whatever status code it names.
TEST(FailureSignals, ScanCaptureOfJsonOutputReadsOnlyWhatItReportedAsAFailure) {
    // Wraps the members of one item into a stream line. The body comes without its outer braces,
    // and the line ends in a newline so that lines can be joined by plain concatenation.
    const auto item = [](std::string_view body) {
        return R"({"type":"item.completed","item":{"id":"item_1",)" + std::string(body) + "}}\n";
    };
    // This sentence classifies as auth when read as plain text, as the plain-text row below shows,
    // so finding nothing for codex proves that the answer was left out.
    const std::string forbidden =
        item(R"("type":"agent_message","text":"The endpoint now returns 403 Forbidden for anonymous users, as asked.")");
    const std::string rate_limited_api =
        item(R"("type":"agent_message","text":"I added a 429 rate limit to the API and wrote hello.txt.")");
    // The message ends in a bracket followed by a quote, which would close an ordinary raw string,
    // hence the delimiter `j`.
    const std::string notice = R"j({"type":"error","message":"Reconnecting... 1/5 (unexpected status 401 Unauthorized)"})j" "\n";
    // An answer alone does not clear an earlier error: notice plus this line still gives auth, and
    // only a completed turn or a good result takes the error back.
    const std::string done = item(R"("type":"agent_message","text":"Done.")");
    // Zero tokens still make a completed turn, so the notice before it is dropped.
    const std::string completed = R"({"type":"turn.completed","usage":{"input_tokens":0,"output_tokens":0}})" "\n";
    // One failure reported twice, as an error event and as the failed turn; the two lines must
    // give a single rate_limit signal.
    const std::string too_many =
        R"({"type":"error","message":"unexpected status 429 Too Many Requests: slow down"})" "\n"
        R"({"type":"turn.failed","error":{"message":"unexpected status 429 Too Many Requests: slow down"}})" "\n";
    const FailureSignal auth_out{"stdout", std::nullopt, FailureKind::auth};
    // A completed turn clears only what came before it. In `notice + completed + notice` with a
    // failed turn, the second notice still counts, and it supplies auth because `stream
    // disconnected` names no kind. For a result line `is_error` decides, not `subtype`, which says
    // success in both login rows. The pretty-printed answer has to be parsed as a whole: taken
    // line by line, its parts are no JSON, and the 403 in one of them would be read as a failure.
    const JsonCaptureCase cases[] = {
        {"an answer naming 403", HarnessFamily::codex, OutputFormat::json, forbidden, "", std::nullopt},
        {"an answer naming 429", HarnessFamily::codex, OutputFormat::json, rate_limited_api, "", std::nullopt},
        {"a notice recovered from", HarnessFamily::codex, OutputFormat::json, notice + done + completed, "",
         std::nullopt},
        {"a notice not recovered from", HarnessFamily::codex, OutputFormat::json, notice + done, "", auth_out},
        {"a notice, then a failed turn", HarnessFamily::codex, OutputFormat::json,
         notice + completed + notice + R"({"type":"turn.failed","error":{"message":"stream disconnected"}})",
         "", auth_out},
        {"a 429 error event", HarnessFamily::codex, OutputFormat::json, too_many, "",
         FailureSignal{"stdout", std::nullopt, FailureKind::rate_limit}},
        {"a retried notice, then a completed turn", HarnessFamily::codex, OutputFormat::json,
         R"({"method":"error","params":{"willRetry":true,"error":{"message":"429 Too Many Requests"}}})" "\n"
         R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})",
         "", std::nullopt},
        {"a reasoning item", HarnessFamily::codex, OutputFormat::json,
         item(R"("type":"reasoning","text":"The quota and billing code is unauthorized.")"), "", std::nullopt},
        {"a tool's input and output", HarnessFamily::codex, OutputFormat::json,
         item(R"("type":"command_execution","command":"curl -H 'Authorization: x' api/403","aggregated_output":"HTTP/1.1 429 Too Many Requests\n","exit_code":0,"status":"completed")"),
         "", std::nullopt},
        {"a line that is no JSON", HarnessFamily::codex, OutputFormat::json,
         forbidden + "Error: 403 Forbidden\n", "", auth_out},
        {"standard error is read", HarnessFamily::codex, OutputFormat::json, forbidden,
         "ERROR: unexpected status 401 Unauthorized",
         FailureSignal{"stderr", std::nullopt, FailureKind::auth}},
        {"a plain-text harness's whole output", HarnessFamily::other, OutputFormat::text,
         "The endpoint now returns 403 Forbidden for anonymous users, as asked.\n", "", auth_out},
        {"an error result asking for a login", HarnessFamily::claude_code, OutputFormat::stream_json,
         R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})", "",
         auth_out},
        {"an answer result naming a login", HarnessFamily::claude_code, OutputFormat::stream_json,
         R"({"type":"result","subtype":"success","is_error":false,"result":"Users who are not logged in get 401."})",
         "", std::nullopt},
        {"one pretty-printed answer", HarnessFamily::claude_code, OutputFormat::json,
         "{\n  \"type\": \"result\",\n  \"is_error\": false,\n  \"result\": \"Now 403 for anonymous users.\"\n}\n",
         "", std::nullopt},
        {"one array holding an error result", HarnessFamily::other, OutputFormat::json,
         R"([{"type":"assistant","message":{"content":[{"type":"text","text":"Trying."}]}},{"type":"error","message":"401 Unauthorized"}])",
         "", auth_out},
        {"an oversized input reported on the stream", HarnessFamily::codex, OutputFormat::json,
         R"({"type":"error","message":"request refused","input_error_code":"input_too_large"})" "\n",
         "", FailureSignal{"stdout", R"({"type":"error","message":"request refused","input_error_code":"input_too_large"})",
                           FailureKind::input_too_large}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_capture(c.family, c.format, c.out, c.err), c.expected) << c.name;
    }

    // The line that showed a kind, as words for a harness that said no
    // message of its own.
    EXPECT_EQ(line_showing(HarnessFamily::codex, FailureKind::auth, forbidden + "Error: 403 Forbidden\n"),
              "Error: 403 Forbidden");
    // The first line gives quota through its 429 without usage. The later error line says only
    // `boom`, which shows no kind, so it is passed over, and the line comes back without its
    // newline.
    EXPECT_EQ(line_showing(HarnessFamily::other, FailureKind::quota,
                           "{\"is_error\":true,\"api_error_status\":429}\n{\"is_error\":true,\"result\":\"boom\"}\n"),
              R"({"is_error":true,"api_error_status":429})");
    // The one line that names 403 is the model's answer, so no line showed the failure.
    EXPECT_EQ(line_showing(HarnessFamily::codex, FailureKind::auth, forbidden), std::nullopt);
}

// One event stream and the kind it must give. The source is checked apart from the rows, since it
// must be the same whenever something is found.
struct EventsCase {
    const char* name;
    HarnessFamily family;
    const char* out;
    std::optional<FailureKind> expected;
};

// Among error lines the last one decides: `unknown model` followed by `billing` is quota. A later
// success takes back the errors before it, while an error after a completed turn stands.
TEST(FailureSignals, ScanEventsReadsErrorLinesFromTheLast) {
    // A 429 is read by what comes with it. Without usage it is quota; with 3 output tokens it is a
    // rate limit. An error type or word naming a rate limit settles it even where usage is zero,
    // but a null type or `billing_error` leaves it quota. For codex, `codexErrorInfo` goes before
    // the message: with `other`, the words `usage limit reached` are not consulted. An error
    // marked willRetry is skipped, and the same error without that mark is an overload.
    const EventsCase cases[] = {
        {"codex turn failed", HarnessFamily::codex,
         R"({"type":"turn.failed","error":{"message":"You've HIT YOUR USAGE LIMIT"}})",
         FailureKind::quota},
        {"codex other error info", HarnessFamily::codex,
         R"({"type":"turn.failed","error":{"codexErrorInfo":"other","message":"usage limit reached"}})",
         std::nullopt},
        {"codex retrying error skipped", HarnessFamily::codex,
         R"({"method":"error","params":{"willRetry":true,"error":{"codexErrorInfo":"serverOverloaded"}}})",
         std::nullopt},
        {"codex overloaded", HarnessFamily::codex,
         R"({"method":"error","params":{"error":{"codexErrorInfo":"serverOverloaded"}}})",
         FailureKind::server_overloaded},
        {"codex failed turn", HarnessFamily::codex,
         R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"codexErrorInfo":"usageLimitExceeded"}}}})",
         FailureKind::quota},
        {"codex rules not for others", HarnessFamily::other,
         R"({"method":"error","params":{"error":{"codexErrorInfo":"serverOverloaded"}}})",
         std::nullopt},
        {"429 without usage is quota", HarnessFamily::other,
         R"({"is_error":true,"api_error_status":429})", FailureKind::quota},
        {"429 named a rate limit by its error type", HarnessFamily::claude_code,
         R"({"type":"result","is_error":true,"api_error_status":429,"api_error_type":"rate_limit_error","result":"Request rejected","usage":{"input_tokens":0,"output_tokens":0},"modelUsage":{}})",
         FailureKind::rate_limit},
        {"429 named a rate limit by its error word", HarnessFamily::claude_code,
         R"({"type":"assistant","error":"rate_limit","api_error_status":429})",
         FailureKind::rate_limit},
        {"429 whose type says nothing is quota", HarnessFamily::claude_code,
         R"({"is_error":true,"api_error_status":429,"api_error_type":null})",
         FailureKind::quota},
        {"429 with another error type is quota", HarnessFamily::other,
         R"({"is_error":true,"api_error_status":429,"api_error_type":"billing_error"})",
         FailureKind::quota},
        {"a whole-capture array is read by its elements", HarnessFamily::other,
         R"([{"type":"assistant"},{"type":"result","is_error":true,"error":{"message":"[API Error: 401 bad key]"}}])",
         FailureKind::auth},
        {"429 with usage is a rate limit", HarnessFamily::other,
         R"({"is_error":true,"api_error_status":429,"usage":{"output_tokens":3}})",
         FailureKind::rate_limit},
        {"the later error line decides", HarnessFamily::other,
         "{\"is_error\":true,\"result\":\"unknown model\"}\n{\"is_error\":true,\"result\":\"billing\"}\n",
         FailureKind::quota},
        {"error line that classifies nothing", HarnessFamily::other,
         R"({"is_error":true,"result":"boom"})", std::nullopt},
        {"a status code on the next line of a message", HarnessFamily::other,
         R"({"is_error":true,"result":"API Error:\n429 {}"})", FailureKind::rate_limit},
        {"a code after a vowel sign in a message", HarnessFamily::other,
         R"({"is_error":true,"result":"\u0915\u0940403"})", std::nullopt},
        {"a code after a Thai word in a message", HarnessFamily::other,
         "{\"is_error\":true,\"result\":\"\u0e17\u0e35\u0e48403\"}", std::nullopt},
        {"an error line the harness got past", HarnessFamily::claude_code,
         "{\"type\":\"assistant\",\"api_error_status\":401,\"error\":\"authentication_failed\"}\n"
         "{\"type\":\"result\",\"is_error\":false,\"result\":\"Done.\"}\n",
         std::nullopt},
        {"an overload the turn completed after", HarnessFamily::codex,
         "{\"method\":\"error\",\"params\":{\"error\":{\"codexErrorInfo\":\"serverOverloaded\"}}}\n"
         "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"completed\"}}}\n",
         std::nullopt},
        {"an overload after a completed turn", HarnessFamily::codex,
         "{\"type\":\"turn.completed\"}\n"
         "{\"method\":\"error\",\"params\":{\"error\":{\"codexErrorInfo\":\"serverOverloaded\"}}}\n",
         FailureKind::server_overloaded},
        {"status codes only inside ids", HarnessFamily::claude_code,
         R"({"type":"result","is_error":true,"terminal_reason":"api_error","result":"API Error: Connection error.","session_id":"0b429e1f-6c3d-4f2a-b401-d77e5a9c3b18","uuid":"8b5e1d4f-2c9a-4b07-8e3f-7d1a403e6c92"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = scan_events(c.family, c.out);
        // The found signal is cut down to its kind, keeping empty as empty, so that it compares
        // directly with the expected value.
        EXPECT_EQ(found ? std::optional(found->kind) : std::nullopt, c.expected) << c.name;
        // An empty result has no source to read; whether it should be empty was already checked
        // above.
        if (found) {
            EXPECT_EQ(found->source, "stdout") << c.name;
        }
    }
}

// A claude-code run whose model server refused the connection: it exits 1
// with an error line and seven random UUIDs, four of which hold 401, 403 or
// 429 beside a hex letter. No id reads as a status code.
TEST(FailureSignals, StatusCodesInsideIdsOfARefusedRunClassifyNothing) {
    const std::string out =
        test_support::read_bytes(std::string(FIXTURES_DIR) + "/output/claude_refused_hex_ids.jsonl");
    // Shows that the fixture was read and still holds an id with 429 inside it. An empty or
    // changed file would pass the checks below without testing anything.
    ASSERT_NE(out.find("0b429e1f"), std::string::npos);
    // The three readers go from narrow to wide: error events, then both streams with the rules in
    // order, then the bare text with its ids in full view. The last is the hardest, since only the
    // letter and digit rule keeps the ids out.
    EXPECT_EQ(scan_events(HarnessFamily::claude_code, out), std::nullopt);
    EXPECT_EQ(scan_capture(HarnessFamily::claude_code, out, ""), std::nullopt);
    EXPECT_EQ(classify_text(out), std::nullopt);
}

TEST(FailureSignals, DeferredToolFromTheLastDeferringLine) {
    // The stop reason marks the deferral and the tool's name is taken from the object beside it.
    EXPECT_EQ(deferred_tool_from_output(
                  R"({"stop_reason":"tool_deferred","deferred_tool_use":{"name":"Bash"}})"),
              Deferral{"Bash"});
    // A deferral without a named tool is still a deferral: an empty Deferral differs from nullopt,
    // which means that nothing was deferred.
    EXPECT_EQ(deferred_tool_from_output(R"({"terminal_reason":"tool_deferred"})"), Deferral{});
    // A result with text in it shows that the run went on to an answer, so the tool left in the
    // line does not count.
    EXPECT_EQ(deferred_tool_from_output(R"({"deferred_tool_use":{"name":"X"},"result":"done"})"),
              std::nullopt);
    // The second line has the result `ok` and defers nothing. The first has an empty result, which
    // does not count as an answer, so it is the last line that defers and gives `A`.
    EXPECT_EQ(deferred_tool_from_output(
                  "{\"deferred_tool_use\":{\"name\":\"A\"},\"result\":\"\"}\n"
                  "{\"deferred_tool_use\":{\"name\":\"B\"},\"result\":\"ok\"}\n"),
              Deferral{"A"});
    EXPECT_EQ(deferred_tool_from_output("not json"), std::nullopt);
}

TEST(SessionIds, FirstPresentMemberDecidesPerLine) {
    // The empty id gives nothing for its line, and the search goes on to the next, where the
    // spelling `sessionID` is accepted too.
    EXPECT_EQ(session_id_from_output("{\"session_id\":\"\"}\n{\"sessionID\":\"ses_1\"}\n"), "ses_1");
    // A null session_id is present and so decides for its line; thread_id is not tried in its
    // place.
    EXPECT_EQ(session_id_from_output(R"({"session_id":null,"thread_id":"t"})"), std::nullopt);
    // Only members at the top of a line are read, so an id inside a nested object is not taken for
    // the session's.
    EXPECT_EQ(session_id_from_output(R"({"nested":{"session_id":"s"}})"), std::nullopt);
    // A capture that is one array is read element by element as if each were a line, and the first
    // id wins.
    EXPECT_EQ(session_id_from_output(R"([{"type":"system","session_id":"s1"},{"session_id":"s2"}])"),
              "s1");

    // Letters, digits and the hyphen, underscore, dot and colon pass. A leading hyphen is refused,
    // since a command line would take `-rf` for an option, and so are the empty id, spaces,
    // semicolons and non-ASCII letters.
    const std::pair<const char*, bool> ids[] = {
        {"0199a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", true}, {"ses_AB.c:d", true},
        {"-rf", false}, {"", false}, {"a b", false}, {"a;rm", false}, {"ünï", false},
    };
    for (const auto& [id, ok] : ids) {
        EXPECT_EQ(is_reusable_session_id(id), ok) << id;
    }
    // The longest accepted id has 256 characters; one more is refused even though each character
    // is allowed.
    EXPECT_TRUE(is_reusable_session_id(std::string(256, 'a')));
    EXPECT_FALSE(is_reusable_session_id(std::string(257, 'a')));
}

}  // namespace
