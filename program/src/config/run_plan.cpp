/*
 * Turns a parsed configuration into the plan of one run, stopping at the first fault. The provider
 * is validated and the skill loaded before the judges are checked, because that check needs both
 * results. Evals and the assessment are settled before the last test, which asks whether the
 * judges can produce what these call for. The configuration is taken by value and its parts are
 * moved into the plan as they are used.
 */
#include "config/run_plan.hpp"

#include <algorithm>

#include "skill/skill.hpp"
#include "text/white_space.hpp"

namespace quorvel::config {
namespace {

std::unexpected<ConfigError> fail(std::string message)
{
    return std::unexpected(ConfigError{std::move(message)});
}

}  // namespace

std::expected<RunPlan, ConfigError> RunPlan::resolve(Config config, const PostureAccess& access)
{
    if (!config.task || platform::text::is_blank(*config.task)) {
        return fail("no task given: set `task:` in the config or pass `--task` (`-` for stdin)");
    }

    auto provider = validate(std::move(config.provider), EntryPosition::top_level);
    if (!provider) {
        return std::unexpected(std::move(provider.error()));
    }

    // An empty session name counts as unset and also gets the default.
    std::string session = config.session && !config.session->empty() ? *config.session : "quorvel";

    const std::string system_prompt = config.system_prompt.value_or("");
    skill::SkillRef skill_ref;
    // Without a skill the trimmed system prompt stands in for one; with neither, that text is
    // empty. A loaded skill is instead composed with the untrimmed prompt.
    if (!config.skill) {
        skill_ref = skill::SkillRef{"agent", ".", std::string(platform::text::trim_white_space(system_prompt))};
    } else {
        auto loaded = skill::load(*config.skill);
        if (!loaded) {
            return fail("could not load skill `" + *config.skill + "`: " + loaded.error().to_string());
        }
        skill_ref = skill::compose(std::move(*loaded), system_prompt);
    }

    if (auto writable = check_writable_judges(*provider, skill_ref.path, access); !writable) {
        return std::unexpected(std::move(writable.error()));
    }

    RunPlan plan{.session = std::move(session),
                 .max_turns = 8,
                 .settle_on_noop = true,
                 .conversation = {std::move(skill_ref), std::move(*config.task), std::nullopt},
                 .evals = {},
                 .done_when = std::nullopt,
                 .assessment = std::nullopt,
                 .provider = std::move(*provider)};
    if (config.user) {
        UserConfig& user = *config.user;
        plan.max_turns = user.max_turns.value_or(8);
        plan.settle_on_noop = user.settle_on_noop.value_or(true);
        // Copied here because the same string is moved into the user settings just below. Those
        // settings keep an unset `max_turns` unset, while the plan's own becomes 8.
        plan.done_when = user.done_when;
        plan.conversation.user =
            UserSettings{std::move(user.persona), std::move(user.artifacts), std::move(user.done_when), user.max_turns};
    }

    for (EvalConfig& eval : config.evals) {
        auto spec = resolve_eval(std::move(eval));
        if (!spec) {
            return std::unexpected(std::move(spec.error()));
        }
        plan.evals.push_back(std::move(*spec));
    }

    if (config.assessment && !platform::text::is_blank(*config.assessment)) {
        plan.assessment = std::move(config.assessment);
    }

    // A number or prose needs a judge that answers in words, not the linter.
    if (const auto* split = std::get_if<SplitSpec>(&plan.provider.variant)) {
        const bool numeric = std::any_of(plan.evals.begin(), plan.evals.end(),
                                         [](const EvalSpec& eval) { return eval.numeric.has_value(); });
        // One judge of another kind than `glisk` is enough, whatever the others are. When both a
        // numeric eval and the assessment lack such a judge, the message names the eval.
        const bool capable = std::any_of(split->judges.begin(), split->judges.end(), [](const JudgeSpec& judge) {
            return judge.spec.kind() != ProviderKind::glisk;
        });
        if ((numeric || plan.assessment) && !capable) {
            return fail(std::string("the config names ") + (numeric ? "a numeric eval" : "an `assessment`") +
                        ", but no judge in `provider.judges` can score a number or write prose "
                        "(that needs a `tavrin` or `command` judge)");
        }
    }
    return plan;
}

}  // namespace quorvel::config
