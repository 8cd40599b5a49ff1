/*
 * Sets the given phrase into one fixed sentence and returns it as an `Invalid` error, so its
 * `kind()` is nullopt.
 */
#include "provider/provider.hpp"

namespace quorvel::provider {

ProviderError judge_only_refusal(std::string_view phrase)
{
    std::string message = "an glisk judge ";
    message += phrase;
    message += "; it takes part only in the per-turn supervisor decision and boolean judgements, as one judge of a "
               "`SplitProvider` panel";
    return ProviderError::invalid(std::move(message));
}

}  // namespace quorvel::provider
