#pragma once

// The answer envelope of every route: {status, data} on success,
// {status, message, error_code} on a refusal.

#include <httplib.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvan::testbed::envelope {

using Json = nlohmann::ordered_json;

inline Json success(Json data) {
  return Json{{"status", "success"}, {"data", std::move(data)}};
}

inline Json error(const std::string& message, const std::string& code = {}) {
  Json e{{"status", "error"}, {"message", message}};
  if (!code.empty()) e["error_code"] = code;
  return e;
}

// A body's text member; empty when absent or not a text.
inline std::string textMember(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

// A member of an object, or null for anything else: entries of any shape never throw.
inline Json member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? Json(nullptr) : *it;
}

inline std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline void send(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace tolvan::testbed::envelope
