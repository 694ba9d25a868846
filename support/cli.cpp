/*
 * Turns command-line text into checked values and reports bad input by throwing UsageError.
 * ParseOptions drives an ArgumentReader, which splits options from operands, and hands each
 * option's value to the matching OptionSpec. Endpoints take two steps: ParseEndpoint checks the
 * syntax and leaves address empty for a host name, then ResolveEndpoint fills it in or throws
 * RuntimeFailure. Numeric parsers check the characters as well as the converted value, because the
 * C conversion functions accept more than is wanted here.
 */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvlink_tool {
namespace {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Splits at the dots and needs exactly four parts: "1.2.3" stops at three, and "1.2.3.4." fails on
// its empty last part.
bool IsDottedIPv4(const std::string& text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string part =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // At most three digits, no leading zero: "010" would be octal to some parsers.
    if (!AllDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::atoi(part.c_str()) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The five-digit cap keeps atol far from overflow, so 65536 is caught by the range test. Leading
// zeros are allowed: "00080" is 80.
std::uint16_t ParsePort(const std::string& text, const std::string& what) {
  if (!AllDigits(text) || text.size() > 5 || std::atol(text.c_str()) < 1 ||
      std::atol(text.c_str()) > 65535) {
    throw UsageError("bad " + what + " '" + text + "': expected a port number 1-65535");
  }
  return static_cast<std::uint16_t>(std::atol(text.c_str()));
}

// Applies the DNS length limits, 253 for the name and 63 for a label. Empty labels are refused, so
// "a..b" and a trailing dot both fail, as does an underscore.
bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string label =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

namespace {

// An address that names no single peer: every local address, or the broadcast address.
void RefuseNonPeer(const std::string& address, const std::string& shownAs) {
  if (address == "0.0.0.0" || address == "255.255.255.255") {
    throw UsageError("bad address '" + shownAs + "': not a peer one can connect to");
  }
}

}  // namespace

Endpoint ParseEndpoint(const std::string& text) {
  // Splitting at the last colon leaves earlier ones in the host, where they are refused:
  // "::1:5000" gives the host "::1", which is no valid name.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw UsageError("bad address '" + text + "': expected HOST:PORT, e.g. 127.0.0.1:5000");
  }
  Endpoint endpoint;
  endpoint.host = text.substr(0, colon);
  // Digits and dots alone are meant as an address, so they must be a dotted one.
  bool numeric =
      !endpoint.host.empty() && endpoint.host.find_first_not_of("0123456789.") == std::string::npos;
  if (IsDottedIPv4(endpoint.host)) {
    endpoint.address = endpoint.host;
    RefuseNonPeer(endpoint.address, endpoint.host);
  } else if (numeric || !IsHostName(endpoint.host)) {
    throw UsageError("bad address '" + endpoint.host + "': expected a dotted IPv4 address" +
                     (numeric ? "" : " or a host name") + ", e.g. 127.0.0.1 or localhost");
  }
  // With nothing after the colon the port text is empty, and ParsePort refuses it.
  endpoint.port = ParsePort(text.substr(colon + 1), "port");
  return endpoint;
}

void ResolveEndpoint(Endpoint* endpoint, const HostResolver& resolve) {
  // An address already present is kept, so dotted endpoints skip the resolver and a repeated call
  // does nothing.
  if (!endpoint->address.empty()) return;
  std::string dotted;
  std::string reason;
  if (!resolve(endpoint->host, &dotted, &reason)) {
    throw RuntimeFailure("cannot resolve host name '" + endpoint->host + "': " + reason);
  }
  // The resolver's answer must pass the same tests as a typed address before it is stored.
  if (!IsDottedIPv4(dotted) || dotted == "0.0.0.0" || dotted == "255.255.255.255") {
    throw RuntimeFailure("host name '" + endpoint->host + "' resolved to '" + dotted +
                         "', not a peer one can connect to");
  }
  endpoint->address = dotted;
}

std::string FileError(const std::string& failed, const std::string& path, int error) {
  return failed + " '" + path + "': " + std::strerror(error);
}

long long ParseCount(const std::string& text, long long minimum, long long maximum,
                     const std::string& what) {
  char* end = nullptr;
  errno = 0;
  // Checking digits first matters because strtoull would accept "-1" and wrap it to a huge value.
  // errno is cleared beforehand, as success does not reset it, and then shows overflow.
  unsigned long long value = AllDigits(text) ? std::strtoull(text.c_str(), &end, 10) : 0;
  bool inRange = AllDigits(text) && errno == 0 &&
                 value <= static_cast<unsigned long long>(maximum) &&
                 static_cast<long long>(value) >= minimum;
  if (!inRange) {
    throw UsageError("bad " + what + " '" + text + "': expected a whole number " +
                     std::to_string(minimum) + "-" + std::to_string(maximum));
  }
  return static_cast<long long>(value);
}

double ParseSeconds(const std::string& text, double maximum) {
  char* end = nullptr;
  errno = 0;
  double seconds = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // strtod also reads "1e3", "inf" and "0x10", which the character test refuses. "1.2.3" has only
  // allowed characters, but conversion stops at the second dot, short of the end.
  bool plainNumber = !text.empty() && end == text.c_str() + text.size() && errno == 0 &&
                     text.find_first_not_of("0123456789.") == std::string::npos;
  if (!plainNumber || !(seconds > 0) || seconds > maximum) {
    throw UsageError("bad seconds '" + text + "': expected a number above 0 and at most " +
                     std::to_string(static_cast<int>(maximum)));
  }
  return seconds;
}

// Keeps order and duplicates. The result has at least one item, because empty text or a stray
// comma, as in "64,,128", yields an empty item that ParseCount refuses.
std::vector<long long> ParseSizeList(const std::string& text, long long minimum,
                                     long long maximum) {
  std::vector<long long> sizes;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    sizes.push_back(ParseCount(item, minimum, maximum, "size"));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return sizes;
}

ArgumentReader::ArgumentReader(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {}

// A lone "-" counts as an operand, while "-5" counts as an option. After "--" everything left is
// an operand.
bool ArgumentReader::AtOption() const {
  if (done() || optionsEnded_) return false;
  const std::string& next = arguments_[next_];
  return next == "-h" || (next.size() > 1 && next[0] == '-');
}

// Call only when AtOption is true, as the index is not checked. "--size=64" returns "--size" and
// keeps "64" for TakeValue; a single-dash option is not split at "=".
std::string ArgumentReader::TakeOption() {
  std::string option = arguments_[next_++];
  if (option == "--") {
    optionsEnded_ = true;
    return option;
  }
  hasInlineValue_ = false;
  std::size_t equals = option.find('=');
  if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
    hasInlineValue_ = true;
    inlineValue_ = option.substr(equals + 1);
    option = option.substr(0, equals);
  }
  return option;
}

// An inline value wins even when empty, so "--name=" yields "" and leaves the next argument alone.
// Otherwise the next argument is taken as it stands, even if it starts with a dash.
std::string ArgumentReader::TakeValue(const std::string& option) {
  if (hasInlineValue_) {
    hasInlineValue_ = false;
    return inlineValue_;
  }
  if (done()) throw UsageError("option " + option + " needs a value");
  return arguments_[next_++];
}

void ArgumentReader::RefuseValue(const std::string& option) {
  if (hasInlineValue_) throw UsageError("option " + option + " takes no value");
}

std::string ArgumentReader::TakeOperand() {
  return arguments_[next_++];
}

// The target pointer is captured, so the bool must outlive the returned spec.
OptionSpec Flag(const char* name, bool* target) {
  return {name, false, [target](const std::string&) { *target = true; }};
}

// Returns true as soon as help is asked for, leaving later arguments unread, though options before
// it have already been applied. A null operands means that the command takes none.
bool ParseOptions(ArgumentReader& arguments, const std::vector<OptionSpec>& options,
                  std::vector<std::string>* operands) {
  while (!arguments.done()) {
    if (!arguments.AtOption()) {
      std::string operand = arguments.TakeOperand();
      if (operands == nullptr) throw UsageError("unexpected argument '" + operand + "'");
      operands->push_back(operand);
      continue;
    }
    std::string name = arguments.TakeOption();
    // Without operands "--" has no use, so it falls through and is reported as an unknown option.
    if (name == "--" && operands != nullptr) continue;
    if (name == "--help" || name == "-h") return true;
    const OptionSpec* option = nullptr;
    // The search does not stop at a match, so the last of several specs with the same name
    // applies.
    for (const OptionSpec& candidate : options) {
      if (name == candidate.name) option = &candidate;
    }
    if (option == nullptr) throw UsageError("unknown option '" + name + "'");
    if (option->takesValue) {
      option->apply(arguments.TakeValue(name));
    } else {
      arguments.RefuseValue(name);
      option->apply("");
    }
  }
  return false;
}

int ShowHelp(const char* help) {
  std::fputs(help, stdout);
  return kExitOk;
}

}  // namespace kvlink_tool
