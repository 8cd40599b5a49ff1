/*
 * Reads YAML text into a `Config` by walking one `Reader` through the document. For each record,
 * `read_record` gets a table of key names and hands the callback the index of the matched key, so
 * a table and its switch form a pair. Values are only typed here; whether the keys suit each other
 * is settled later by `validate` and `resolve_eval`. Errors travel up unchanged as `Read` results,
 * until `from_yaml_str` turns the text into a `ConfigError`.
 */
#include <array>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "config/yaml_reader.hpp"

namespace quorvel::config {
namespace {

using yaml::Read;
using yaml::Reader;
using yaml::UnknownKeys;

// The index of a name is its case number in `read_config`, so a key inserted or moved here must be
// moved in that switch too. The last name is handled by the `default` branch: "assessment" is
// index 7.
constexpr std::array<std::string_view, 8> CONFIG_FIELDS{
    "provider", "skill", "system_prompt", "task", "user", "session", "evals", "assessment"};
constexpr std::array<std::string_view, 5> USER_FIELDS{
    "persona", "done_when", "max_turns", "settle_on_noop", "artifacts"};
constexpr std::array<std::string_view, 3> EVAL_FIELDS{"criterion", "kind", "scale"};
// Paired by index with the switch in `read_provider`: "kind" is 0, "args" is 12 and "label", at
// 16, falls to `default`. A new key appended after "label" would therefore be stored as the label
// until it gets its own case.
constexpr std::array<std::string_view, 17> PROVIDER_FIELDS{
    "kind",         "bin",     "judge_config", "instructions", "events", "allow_writable_judges",
    "stream",       "control", "mock_harness", "command",      "config", "diff_base",
    "args",         "skill",   "judge",        "judges",       "label"};
constexpr std::array<std::string_view, 2> JUDGE_KIND_NAMES{"boolean", "numeric"};
// Must keep the order of `PROVIDER_KIND_NAMES`, because the index found in this table is used to
// look up the kind in that one.
constexpr std::array<std::string_view, 4> PROVIDER_KIND_WORDS{"tavrin", "command", "split", "glisk"};

// Reads an optional member: a plain null leaves it absent, anything else is
// read by `read`.
template <class T, class F>
Read<void> optional_into(Reader& reader, std::optional<T>& out, F&& read)
{
    // The null test has to come before `read`, which expects a value of the member's own type.
    const auto null = reader.take_null();
    if (!null) {
        return std::unexpected(null.error());
    }
    if (*null) {
        out.reset();
        return {};
    }
    auto value = read();
    if (!value) {
        return std::unexpected(value.error());
    }
    out = std::move(*value);
    return {};
}

// Stores a read value or passes its error on.
template <class T, class U>
Read<void> store(Read<U>&& value, T& out)
{
    // There is no null test here, unlike in `optional_into`: a null reaches the typed read, which
    // decides what becomes of it.
    if (!value) {
        return std::unexpected(value.error());
    }
    out = std::move(*value);
    return {};
}

// Declared ahead because provider entries nest: the two helpers below call it, and it calls them
// back.
Read<ProviderConfig> read_provider(Reader& reader);

// A nested entry under `skill` or `judge`: absent when null.
Read<void> read_optional_provider(Reader& reader, std::unique_ptr<ProviderConfig>& out)
{
    // `optional_into` does not fit here, since the member is a `unique_ptr`. `ProviderConfig`
    // holds entries of its own type, so they must sit behind a pointer.
    const auto null = reader.take_null();
    if (!null) {
        return std::unexpected(null.error());
    }
    if (*null) {
        out.reset();
        return {};
    }
    auto entry = read_provider(reader);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    out = std::make_unique<ProviderConfig>(std::move(*entry));
    return {};
}

// Keeps the entries in document order, which `validate_judges` relies on when it numbers default
// labels. An empty sequence gives an empty vector rather than an absent member, and
// `validate_split` reports that case with its own message.
Read<std::vector<ProviderConfig>> read_provider_list(Reader& reader)
{
    std::vector<ProviderConfig> entries;
    auto read = reader.read_sequence([&](std::size_t) -> Read<void> {
        auto entry = read_provider(reader);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        entries.push_back(std::move(*entry));
        return {};
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    return entries;
}

// Reads one entry at any depth: cases 13 to 15 come back here with the same reader for nested
// entries. Keys that are not written keep the defaults of `ProviderConfig`, so an entry without
// `kind` is a `tavrin` one. Keys that do not belong to the kind are still accepted, and `validate`
// refuses them later.
Read<ProviderConfig> read_provider(Reader& reader)
{
    ProviderConfig entry;
    auto text = [&] { return reader.read_text(); };
    auto boolean = [&] { return reader.read_bool(); };
    auto list = [&] { return reader.read_text_list(); };
    auto read = reader.read_record(
        "struct ProviderConfig", PROVIDER_FIELDS, UnknownKeys::refuse, [&](std::size_t field) -> Read<void> {
            switch (field) {
            case 0: {
                const auto kind =
                    reader.read_variant(PROVIDER_KIND_WORDS, yaml::one_of(PROVIDER_KIND_WORDS));
                if (!kind) {
                    return std::unexpected(kind.error());
                }
                // Index to kind through the shared table: "split" is index 2 in both arrays and
                // gives `ProviderKind::split`.
                entry.kind = PROVIDER_KIND_NAMES[*kind].first;
                return {};
            }
            case 1: return optional_into(reader, entry.bin, text);
            case 2: return optional_into(reader, entry.judge_config, text);
            case 3: return optional_into(reader, entry.instructions, text);
            case 4: return optional_into(reader, entry.events, boolean);
            case 5: return optional_into(reader, entry.allow_writable_judges, boolean);
            case 6: return optional_into(reader, entry.stream, boolean);
            case 7: return optional_into(reader, entry.control, boolean);
            case 8: return optional_into(reader, entry.mock_harness, list);
            case 9: return optional_into(reader, entry.command, list);
            case 10: return optional_into(reader, entry.config, [&] { return reader.read_text("path string"); });
            case 11: return optional_into(reader, entry.diff_base, text);
            case 12: return optional_into(reader, entry.args, list);
            case 13: return read_optional_provider(reader, entry.skill);
            case 14: return read_optional_provider(reader, entry.judge);
            case 15: return optional_into(reader, entry.judges, [&] { return read_provider_list(reader); });
            default: return optional_into(reader, entry.label, text);
            }
        });
    if (!read) {
        return std::unexpected(read.error());
    }
    return entry;
}

// `persona` and `artifacts` are plain members, so leaving them out gives an empty string and an
// empty list, not an error. The other three stay absent for later stages to fill in.
Read<UserConfig> read_user(Reader& reader)
{
    UserConfig user;
    auto read = reader.read_record(
        "struct UserConfig", USER_FIELDS, UnknownKeys::refuse, [&](std::size_t field) -> Read<void> {
            switch (field) {
            case 0: return store(reader.read_text(), user.persona);
            case 1: return optional_into(reader, user.done_when, [&] { return reader.read_text(); });
            case 2: return optional_into(reader, user.max_turns, [&] { return reader.read_u32(); });
            case 3: return optional_into(reader, user.settle_on_noop, [&] { return reader.read_bool(); });
            default: return store(reader.read_text_list(), user.artifacts);
            }
        });
    if (!read) {
        return std::unexpected(read.error());
    }
    return user;
}

Read<EvalConfig> read_eval(Reader& reader)
{
    EvalConfig eval;
    // Tracks that the key was seen, because the text alone cannot tell: an empty `criterion` is
    // accepted, a missing one is refused.
    bool has_criterion = false;
    auto read = reader.read_record(
        "struct EvalConfig", EVAL_FIELDS, UnknownKeys::refuse, [&](std::size_t field) -> Read<void> {
            switch (field) {
            case 0:
                has_criterion = true;
                return store(reader.read_text(), eval.criterion);
            case 1: {
                const auto kind = reader.read_variant(JUDGE_KIND_NAMES, "`boolean` or `numeric`");
                if (!kind) {
                    return std::unexpected(kind.error());
                }
                // The index follows `JUDGE_KIND_NAMES`: 0 is boolean, 1 is numeric.
                eval.kind = *kind == 0 ? JudgeKind::boolean : JudgeKind::numeric;
                return {};
            }
            default: return optional_into(reader, eval.scale, [&] { return reader.read_pair_f64(); });
            }
        });
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!has_criterion) {
        // The value returned by `read_record` gives this error its position, as there is no key of
        // its own to point at.
        return std::unexpected(reader.error_at("missing field `criterion`", *read));
    }
    return eval;
}

// Fills the caller's object in place. After a failure it may be partly filled, so the caller must
// drop it, as `from_yaml_str` does.
Read<void> read_config(Reader& reader, Config& config)
{
    auto text = [&] { return reader.read_text(); };
    auto read = reader.read_record(
        "struct Config", CONFIG_FIELDS, UnknownKeys::refuse, [&](std::size_t field) -> Read<void> {
            switch (field) {
            case 0: return store(read_provider(reader), config.provider);
            case 1: return optional_into(reader, config.skill, [&] { return reader.read_text("path string"); });
            case 2: return optional_into(reader, config.system_prompt, text);
            case 3: return optional_into(reader, config.task, text);
            case 4: return optional_into(reader, config.user, [&] { return read_user(reader); });
            case 5: return optional_into(reader, config.session, text);
            case 6:
                // Evals are appended in document order, and the first bad one ends the read.
                // Without the key the vector stays empty.
                return reader.read_sequence([&](std::size_t) -> Read<void> {
                    auto eval = read_eval(reader);
                    if (!eval) {
                        return std::unexpected(eval.error());
                    }
                    config.evals.push_back(std::move(*eval));
                    return {};
                });
            default: return optional_into(reader, config.assessment, text);
            }
        });
    if (!read) {
        return std::unexpected(read.error());
    }
    return {};
}

}  // namespace

std::expected<Config, ConfigError> Config::from_yaml_str(std::string_view text)
{
    // Held in a named local so that the document outlives the reader built on it.
    const yaml::Document document = yaml::load_first_document(text);
    Reader reader(document);
    Config config;
    auto read = reader.read_document([&] { return read_config(reader, config); });
    if (!read) {
        return std::unexpected(ConfigError{std::move(read.error().text)});
    }
    return config;
}

}  // namespace quorvel::config
