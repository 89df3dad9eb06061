#pragma once

// Answers a hostile or broken server gives, for the client's bounds on size,
// time and depth. A fault of mode "hostile" carries one of these shapes:
//   {"shape": "deep", "count": 2000000}             that many "[" and nothing else
//   {"shape": "huge", "bytes": N, "framing": "length"|"close"|"chunked"}
//                                                   a JSON text of N bytes whose end never fits
//   {"shape": "drip", "interval_ms": 2000, "bytes": 0}
//                                                   one byte per interval, forever when 0
// A body is made as it is sent, so a gigabyte costs the server no memory.

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace tolvan::testbed {

void answerHostile(const nlohmann::ordered_json& shape, httplib::Response& response);

}  // namespace tolvan::testbed
