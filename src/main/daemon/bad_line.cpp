#include "main/daemon/bad_line.h"

#include "lib/helper/helper_protocol.h"

namespace vortle::daemon {

namespace {

// Longer than any of the reader's own descriptions; a longer one quotes something of the line.
constexpr std::size_t kLongestDescription = 256;

// Keeps the first fault the reader reports, as the reader words it, with the token cut out.
struct FaultDescriber : lib::Json::json_sax_t {
  std::string text;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    // One line: the position in bytes is its column.
    const std::string at = "at line 1, column " + std::to_string(position);
    if (ex.id == 406) {
      text = "[json.exception.out_of_range.406] number overflow " + at;
      return false;
    }
    text = ex.what();
    if (const std::string quoted = "; last read: '" + last_token + "'";
        !last_token.empty() && text.find(quoted) != std::string::npos) {
      text.erase(text.find(quoted), quoted.size());
    }
    const bool quotes_token =
        !last_token.empty() && text.find("'" + last_token + "'") != std::string::npos;
    if (ex.id != 101 || quotes_token || text.size() > kLongestDescription)
      text = "[json.exception.parse_error." + std::to_string(ex.id) + "] parse error " + at;
    return false;
  }
};

}  // namespace

std::string bad_line_description(std::string_view line, std::string_view reader_error) {
  // The nesting limit is the protocol's, not the JSON reader's: its text names only a position.
  if (reader_error.starts_with("recursion limit exceeded")) return std::string(reader_error);
  FaultDescriber describer;
  (void)lib::Json::sax_parse(line, &describer);
  if (describer.text.empty()) return "the line could not be read as JSON";
  return describer.text;
}

lib::Json bad_line_answer(std::string_view line, std::string_view reader_error) {
  return lib::bad_line_reply(bad_line_description(line, reader_error));
}

}  // namespace vortle::daemon
