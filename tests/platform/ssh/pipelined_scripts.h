#pragma once

// Scripted nodes' answers to a pipelined public-key login (the service
// request and the login request sent in one flight), for the tests of when
// a client turns pipelining off.

#include "platform/ssh/messages.h"
#include "tests/platform/ssh/scripted_server.h"

namespace tolvan::ssh::test {

inline asio::awaitable<void> readPipelinedPair(ScriptedSession& s) {
  co_await s.read();
  co_await s.read();
}

inline asio::awaitable<void> disconnectAfterPipelined(ScriptedSession& s) {
  co_await readPipelinedPair(s);
  co_await s.send(Writer(msg::kServiceAccept).string("ssh-userauth").bytes());
  co_await s.send(Writer(msg::kDisconnect).u32(2).string("no").string("").bytes());
  co_await s.drain();
}

inline asio::awaitable<void> closeAfterPipelined(ScriptedSession& s) {
  co_await readPipelinedPair(s);
  s.closeSocket();
}

inline asio::awaitable<void> stallAfterPipelined(ScriptedSession& s) {
  co_await readPipelinedPair(s);
  co_await s.drain();
}

inline asio::awaitable<void> refuseEveryLogin(ScriptedSession& s) {
  co_await readPipelinedPair(s);
  co_await s.send(Writer(msg::kServiceAccept).string("ssh-userauth").bytes());
  co_await s.send(Writer(msg::kUserauthFailure).string("publickey").boolean(false).bytes());
  while (auto p = co_await s.read())
    if ((*p)[0] == msg::kUserauthRequest)
      co_await s.send(Writer(msg::kUserauthFailure).string("publickey").boolean(false).bytes());
}

}  // namespace tolvan::ssh::test
