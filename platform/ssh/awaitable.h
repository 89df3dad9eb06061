#pragma once

// The completion tokens the client's coroutines use. Debian's Asio 1.22 keeps
// as_tuple under experimental.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace tolvan::ssh {

// Completes with (error_code, results...) instead of throwing.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace tolvan::ssh
