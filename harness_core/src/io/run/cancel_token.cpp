/*
 * Holds a one-way stop flag behind a shared pointer, so cancelling any copy of a token is seen
 * through the others.
 */
#include "io/run/cancel_token.hpp"

#include "os/signals.hpp"

namespace tavrin_core::io::run {

CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

void CancelToken::cancel() const
{
    // Changes the shared flag and not the token, hence the const method.
    flag_->exchange(true);
}

bool CancelToken::is_cancelled() const
{
    return flag_->load();
}

bool stop_requested(const CancelToken& token)
{
    return token.is_cancelled() || platform::interrupted();
}

}  // namespace tavrin_core::io::run
