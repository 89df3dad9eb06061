/*
 * Decodes JSON by passing the library's SAX events through a depth counter into its own document
 * builder. An event that answers false stops the parser, so a document that nests too deep is
 * given up before the offending level is added. The builder keeps the reason for a failure, and
 * the two entry points differ in how they hand it on: as a discarded value with a text, or as an
 * exception.
 */
#include "common/json/json_decode.h"

#include <exception>

namespace orvix::json {
namespace {

// nlohmann-json's own document builder with a depth count in front of it:
// a false answer from an event ends the parse at once.
template <class J>
class DepthLimitedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // The document builder writes straight into root, so root must outlive this object.
  DepthLimitedBuilder(J& root, std::size_t maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  // The depth check comes first, so a refused level never reaches dom_.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool end_array() { return leave() && dom_.end_array(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    message_ = e.what();
    // Exception is the concrete type the parser raised, so the copy keeps that type for
    // DecodeOrThrow to rethrow.
    failure_ = std::make_exception_ptr(e);
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& message() const { return message_; }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  bool enter() {
    // A scalar on its own has depth 0. With a limit of 1, "[1]" passes and "[[1]]" stops at the
    // second bracket.
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    message_ = "JSON nested deeper than " + std::to_string(maxDepth_) + " levels";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
  std::string message_;
  std::exception_ptr failure_;
};

template <class J>
bool run(std::string_view text, J& out, DepthLimitedBuilder<J>& builder) {
  const bool complete = J::sax_parse(text.begin(), text.end(), &builder);
  // A stopped parse leaves a partly built document in out; replacing it keeps callers from taking
  // it for a whole one.
  if (!complete) out = J(J::value_t::discarded);
  return complete;
}

}  // namespace

template <class J>
J Decode(std::string_view text, std::string* error, std::size_t maxDepth) {
  J out;
  DepthLimitedBuilder<J> builder(out, maxDepth);
  // On success *error is left as it was, so callers must judge by the returned value and not by
  // the text.
  if (!run(text, out, builder) && error) *error = builder.message();
  return out;
}

template <class J>
J DecodeOrThrow(std::string_view text, std::size_t maxDepth) {
  J out;
  DepthLimitedBuilder<J> builder(out, maxDepth);
  if (!run(text, out, builder)) {
    if (builder.failure()) std::rethrow_exception(builder.failure());
    // The depth limit raises no library exception, so there is nothing to rethrow and one is made
    // from the stored message.
    throw J::parse_error::create(101, std::size_t{0}, builder.message(), nullptr);
  }
  return out;
}

// The template bodies are in this file, so another document type needs its own instantiations here
// and the matching extern lines in the header, or it will not link.
template nlohmann::json Decode<nlohmann::json>(std::string_view, std::string*, std::size_t);
template nlohmann::ordered_json Decode<nlohmann::ordered_json>(std::string_view, std::string*,
                                                               std::size_t);
template nlohmann::json DecodeOrThrow<nlohmann::json>(std::string_view, std::size_t);
template nlohmann::ordered_json DecodeOrThrow<nlohmann::ordered_json>(std::string_view,
                                                                      std::size_t);

}  // namespace orvix::json
