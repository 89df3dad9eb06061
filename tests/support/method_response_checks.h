#pragma once

// Checks of a channel method's answer that several tests share.

#include <gtest/gtest.h>

#include <string>

#include "platform/channels/method_channel.h"

namespace tolvan::test {

inline void expectError(const channels::MethodResponse& response, const std::string& code,
                        const std::string& message) {
  EXPECT_EQ(response.kind, channels::MethodResponse::Kind::error);
  EXPECT_EQ(response.code, code);
  EXPECT_EQ(response.message.value_or(""), message);
}

}  // namespace tolvan::test
