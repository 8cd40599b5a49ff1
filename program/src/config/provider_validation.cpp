/*
 * Turns raw provider entries into typed specs and checks panels for judges that could change the
 * worktree. `validate` tests an entry's position and keys, then builds the variant for its kind;
 * for a split it goes through `validate_split` and `validate_judges`, which call it again for
 * nested entries. The first fault found ends the whole validation, so the order of the tests
 * decides which message the user sees. `check_writable_judges` is a separate step that works on
 * the finished specs.
 */
#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>

#include "config/provider_spec.hpp"
#include "text/white_space.hpp"

namespace quorvel::config {
namespace {

using Present = bool (*)(const ProviderConfig&);

// Pairs a key's name, as shown in messages, with a test for its presence. The lambdas capture
// nothing, so they convert to plain function pointers and the tables can be `constexpr`.
struct KeyCheck {
    std::string_view name;
    Present present;
};

// Presence counts, not value: `stream: false` is still a `stream`.
constexpr KeyCheck BIN{"bin", [](const ProviderConfig& e) { return e.bin.has_value(); }};
constexpr KeyCheck JUDGE_CONFIG{"judge_config", [](const ProviderConfig& e) { return e.judge_config.has_value(); }};
constexpr KeyCheck INSTRUCTIONS{"instructions", [](const ProviderConfig& e) { return e.instructions.has_value(); }};
constexpr KeyCheck EVENTS{"events", [](const ProviderConfig& e) { return e.events.has_value(); }};
constexpr KeyCheck ALLOW_WRITABLE{"allow_writable_judges",
                                  [](const ProviderConfig& e) { return e.allow_writable_judges.has_value(); }};
constexpr KeyCheck STREAM{"stream", [](const ProviderConfig& e) { return e.stream.has_value(); }};
constexpr KeyCheck CONTROL{"control", [](const ProviderConfig& e) { return e.control.has_value(); }};
constexpr KeyCheck MOCK_HARNESS{"mock_harness", [](const ProviderConfig& e) { return e.mock_harness.has_value(); }};
constexpr KeyCheck COMMAND{"command", [](const ProviderConfig& e) { return e.command.has_value(); }};
constexpr KeyCheck CONFIG{"config", [](const ProviderConfig& e) { return e.config.has_value(); }};
constexpr KeyCheck DIFF_BASE{"diff_base", [](const ProviderConfig& e) { return e.diff_base.has_value(); }};
constexpr KeyCheck ARGS{"args", [](const ProviderConfig& e) { return e.args.has_value(); }};
// Nested entries are pointers, so presence means non-null. A key written as null was read as
// absent and does not count.
constexpr KeyCheck SKILL{"skill", [](const ProviderConfig& e) { return e.skill != nullptr; }};
constexpr KeyCheck JUDGE{"judge", [](const ProviderConfig& e) { return e.judge != nullptr; }};
constexpr KeyCheck JUDGES{"judges", [](const ProviderConfig& e) { return e.judges.has_value(); }};

// The keys each kind refuses, in the order they are tested.
constexpr std::array TAVRIN_REFUSES{COMMAND, CONFIG, DIFF_BASE, ARGS, SKILL, JUDGE, JUDGES, ALLOW_WRITABLE};
// Everything but `command` itself. `label` is in none of these tables because its validity depends
// on the position, not on the kind.
constexpr std::array COMMAND_REFUSES{BIN,     JUDGE_CONFIG, INSTRUCTIONS, EVENTS, ALLOW_WRITABLE,
                                     STREAM,  CONTROL,      MOCK_HARNESS, CONFIG, DIFF_BASE,
                                     ARGS,    SKILL,        JUDGE,        JUDGES};
// Leaves `skill`, `judge`, `judges` and `allow_writable_judges` for a split.
constexpr std::array SPLIT_REFUSES{BIN,     JUDGE_CONFIG, INSTRUCTIONS, EVENTS, STREAM,   CONTROL,
                                   MOCK_HARNESS, COMMAND, CONFIG,       DIFF_BASE, ARGS};
// Leaves `bin`, `args`, `config` and `diff_base` for a `glisk` entry.
constexpr std::array GLISK_REFUSES{JUDGE_CONFIG, INSTRUCTIONS, EVENTS, ALLOW_WRITABLE, STREAM, CONTROL,
                                   MOCK_HARNESS, COMMAND,      SKILL,  JUDGE,          JUDGES};

// The span points into arrays of static storage, so it stays valid after the return. A new kind
// needs a table and a case here; without them the span is empty and no key is refused.
std::span<const KeyCheck> refused_keys(ProviderKind kind)
{
    switch (kind) {
    case ProviderKind::tavrin: return TAVRIN_REFUSES;
    case ProviderKind::command: return COMMAND_REFUSES;
    case ProviderKind::split: return SPLIT_REFUSES;
    case ProviderKind::glisk: return GLISK_REFUSES;
    }
    return {};
}

// The returned `unexpected` converts to any `expected` with a `ConfigError`, so functions with
// different value types share this helper.
std::unexpected<ConfigError> fail(std::string message)
{
    return std::unexpected(ConfigError{std::move(message)});
}

// Absent when `text` is absent or blank; else the text as written.
std::optional<std::string> unless_blank(std::optional<std::string> text)
{
    if (text && platform::text::is_blank(*text)) {
        return std::nullopt;
    }
    return text;
}

// Spelled out as ASCII ranges, so the result does not depend on the locale and bytes above 127 are
// refused.
bool is_label_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Builds the split once `validate` has refused foreign keys. The shape of the entry is checked
// before anything nested: a missing `skill` is reported ahead of a fault inside a judge. A single
// `judge` becomes a one-element list, so both spellings share the same path from there on.
std::expected<ProviderSpec, ConfigError> validate_split(ProviderConfig entry)
{
    if (entry.skill == nullptr) {
        return fail("provider kind `split` needs a `skill` provider");
    }
    std::vector<ProviderConfig> judges;
    if (entry.judge != nullptr && entry.judges) {
        return fail("`judge` and `judges` are exclusive under provider kind `split`: `judge:` is the "
                    "one-element shorthand for `judges: [..]`");
    }
    if (entry.judge != nullptr) {
        judges.push_back(std::move(*entry.judge));
    } else if (entry.judges) {
        // `judges: []` is present but empty. Refusing it upholds the rule that a `SplitSpec` has
        // at least one judge.
        if (entry.judges->empty()) {
            return fail("`judges` must name at least one judge under provider kind `split`");
        }
        judges = std::move(*entry.judges);
    } else {
        return fail("provider kind `split` needs a `judge` (or `judges`) provider");
    }
    // The skill goes before the judges, so when both are faulty the skill's message is the one
    // returned.
    auto skill = validate(std::move(*entry.skill), EntryPosition::split_skill);
    if (!skill) {
        return std::unexpected(std::move(skill.error()));
    }
    auto judge_specs = validate_judges(std::move(judges));
    if (!judge_specs) {
        return std::unexpected(std::move(judge_specs.error()));
    }
    SplitSpec split;
    split.judges = std::move(*judge_specs);
    split.skill = std::make_unique<ProviderSpec>(std::move(*skill));
    split.allow_writable_judges = entry.allow_writable_judges.value_or(false);
    return ProviderSpec{std::move(split)};
}

// Judges of this panel whose modes cannot change the worktree.
bool is_read_only_mode(std::string_view mode)
{
    // The match is exact and case-sensitive: any other word, "Plan" included, counts as writable.
    return mode == "plan" || mode == "read-only";
}

}  // namespace

// Takes the entry by value because its strings and lists are moved into the spec. Position rules
// come first, then refused keys, then the kind's own requirements.
std::expected<ProviderSpec, ConfigError> validate(ProviderConfig entry, EntryPosition position)
{
    if (position != EntryPosition::panel_judge && entry.label) {
        return fail("`label` is only valid on a judge entry (under `provider.judges:` or                  "
                    "`provider.judge:`)");
    }
    if (position != EntryPosition::panel_judge && entry.kind == ProviderKind::glisk) {
        const std::string_view where =
            position == EntryPosition::top_level
                ? "the top-level `provider` (or the `--provider` / `QUORVEL_PROVIDER` override)"
                : "`provider.skill`";
        return fail("provider kind `glisk` is a judge and cannot run the agent's turns: it is not valid as " +
                    std::string(where) +
                    "; put it under `provider.judges:` (or `provider.judge:`) of a `kind: split` provider");
    }
    // The table's order picks the key that is named: a `tavrin` entry with both `args` and
    // `command` is told about `command`.
    for (const KeyCheck& key : refused_keys(entry.kind)) {
        if (key.present(entry)) {
            return fail("`" + std::string(key.name) + "` is not valid under provider kind `" +
                        std::string(provider_kind_name(entry.kind)) + "`");
        }
    }
    switch (entry.kind) {
    case ProviderKind::tavrin: {
        TavrinSpec spec;
        spec.mock_harness = std::move(entry.mock_harness).value_or(std::vector<std::string>{});
        spec.bin = std::move(entry.bin);
        spec.judge_config = std::move(entry.judge_config);
        spec.instructions = unless_blank(std::move(entry.instructions));
        spec.stream = entry.stream.value_or(false);
        spec.control = entry.control.value_or(false);
        // Stays optional, unlike `stream` and `control`, so an unset `events` can still be told
        // from an explicit false.
        spec.events = entry.events;
        return ProviderSpec{std::move(spec)};
    }
    case ProviderKind::command:
        // A missing `command` and an empty list get the same message.
        if (!entry.command || entry.command->empty()) {
            return fail("provider kind `command` needs a non-empty `command`");
        }
        return ProviderSpec{CommandSpec{std::move(*entry.command)}};
    case ProviderKind::split:
        return validate_split(std::move(entry));
    case ProviderKind::glisk: {
        GliskSpec spec;
        // An absent `bin` keeps the default "glisk", while a blank one is refused instead of
        // falling back to it.
        if (entry.bin) {
            if (platform::text::is_blank(*entry.bin)) {
                return fail("`bin` under provider kind `glisk` must name the glisk executable");
            }
            spec.bin = std::move(*entry.bin);
        }
        spec.args = std::move(entry.args).value_or(std::vector<std::string>{});
        spec.config = std::move(entry.config);
        spec.diff_base = unless_blank(std::move(entry.diff_base));
        return ProviderSpec{std::move(spec)};
    }
    }
    // Each case above returns, so this is reached only by a value outside the enum.
    return fail("unknown provider kind");
}

// Gives each judge its label before validating it, so a label fault is reported ahead of a fault
// within the same judge. The result keeps the order of the entries.
std::expected<std::vector<JudgeSpec>, ConfigError> validate_judges(std::vector<ProviderConfig> entries)
{
    // One counter per kind, indexed by the enum value. This needs the enumerators to run from 0
    // without gaps.
    std::array<std::size_t, PROVIDER_KIND_NAMES.size()> counts{};
    std::vector<JudgeSpec> judges;
    for (ProviderConfig& entry : entries) {
        // Counts labelled entries too: after a `tavrin` judge labelled "a", an unlabelled one
        // becomes "tavrin-2", not "tavrin".
        const std::size_t count = ++counts[static_cast<std::size_t>(entry.kind)];
        const std::string kind_word(provider_kind_name(entry.kind));
        std::string label;
        if (entry.label) {
            label = *entry.label;
            if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) {
                return fail("judge `label` `" + label + "` is invalid: a label is `[A-Za-z0-9_-]+`");
            }
        } else {
            label = count == 1 ? kind_word : kind_word + "-" + std::to_string(count);
        }
        // Generated labels are compared as well. If the first `tavrin` judge is labelled
        // "tavrin-2" and the second has no label, the second also gets "tavrin-2" and is refused.
        const bool taken = std::any_of(judges.begin(), judges.end(),
                                       [&](const JudgeSpec& judge) { return judge.label == label; });
        if (taken) {
            return fail("judge `label` `" + label +
                        "` is used by more than one judge; labels are unique within `judges`");
        }
        // Moves the entry away, so its kind and label had to be taken beforehand.
        auto spec = validate(std::move(entry), EntryPosition::panel_judge);
        if (!spec) {
            return std::unexpected(std::move(spec.error()));
        }
        judges.push_back(JudgeSpec{std::move(label), std::move(*spec)});
    }
    return judges;
}

// Walks the tree of splits depth first; an entry of another kind passes at once.
std::expected<void, ConfigError> check_writable_judges(const ProviderSpec& spec, std::string_view directory,
                                                       const PostureAccess& access)
{
    const auto* split = std::get_if<SplitSpec>(&spec.variant);
    if (split == nullptr) {
        return {};
    }
    // Nested splits are checked before this panel's own exemption is looked at, so
    // `allow_writable_judges` covers only the split that sets it.
    if (auto skill = check_writable_judges(*split->skill, directory, access); !skill) {
        return skill;
    }
    for (const JudgeSpec& judge : split->judges) {
        if (auto nested = check_writable_judges(judge.spec, directory, access); !nested) {
            return nested;
        }
    }
    // A lone judge has no other judge to race with, so its mode does not matter.
    if (split->allow_writable_judges || split->judges.size() == 1) {
        return {};
    }
    for (const JudgeSpec& judge : split->judges) {
        const auto* tavrin = std::get_if<TavrinSpec>(&judge.spec.variant);
        // Only `tavrin` judges have a posture to look up. Judges that are splits were handled by
        // the recursion above.
        if (tavrin == nullptr) {
            continue;
        }
        std::optional<std::filesystem::path> config_file;
        if (tavrin->judge_config) {
            config_file = *tavrin->judge_config;
        } else {
            // The relative name is resolved against the process's working directory. With the
            // error code overload a failed file query does not throw; it counts as no file, and
            // the lookup then discovers the configuration from `directory`.
            std::error_code ignored;
            if (std::filesystem::is_regular_file("tavrin.judge.toml", ignored)) {
                config_file = "tavrin.judge.toml";
            }
        }
        const auto posture = access.lookup(config_file, directory);
        if (!posture) {
            // The judge still runs; say why it could not be checked.
            if (access.warn) {
                access.warn("quorvel: warning \u2014 judge `" + judge.label +
                            "`: its permission posture could not be read, so the writable-judge check "
                            "let it pass: " +
                            posture.error());
            }
            continue;
        }
        if (is_read_only_mode(posture->mode)) {
            continue;
        }
        return fail("judge `" + judge.label + "` runs in the writable `" + posture->mode + "` mode (set by `" +
                    posture->source + "`) in a panel of " + std::to_string(split->judges.size()) +
                    " judges: panel judges run at the same time against one worktree, so a judge that can "
                    "change it races the others and changes the tree the worker continues from. Give it a "
                    "read-only mode, run it as the only judge, or set `allow_writable_judges: true` on the "
                    "split to accept that");
    }
    return {};
}

}  // namespace quorvel::config
