#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

std::uint16_t ParsePort(const std::string& text, const std::string& what) {
  if (!AllDigits(text) || text.size() > 5 || std::atol(text.c_str()) < 1 ||
      std::atol(text.c_str()) > 65535) {
    throw UsageError("bad " + what + " '" + text + "': expected a port number 1-65535");
  }
  return static_cast<std::uint16_t>(std::atol(text.c_str()));
}

Endpoint ParseEndpoint(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw UsageError("bad address '" + text + "': expected ADDR:PORT, e.g. 127.0.0.1:5000");
  }
  Endpoint endpoint;
  endpoint.address = text.substr(0, colon);
  if (!IsDottedIPv4(endpoint.address)) {
    throw UsageError("bad address '" + endpoint.address +
                     "': expected a dotted IPv4 address, e.g. 127.0.0.1");
  }
  if (endpoint.address == "0.0.0.0" || endpoint.address == "255.255.255.255") {
    throw UsageError("bad address '" + endpoint.address + "': not a peer one can connect to");
  }
  endpoint.port = ParsePort(text.substr(colon + 1), "port");
  return endpoint;
}

long long ParseCount(const std::string& text, long long minimum, long long maximum,
                     const std::string& what) {
  if (!AllDigits(text) || text.size() > 12 || std::atoll(text.c_str()) < minimum ||
      std::atoll(text.c_str()) > maximum) {
    throw UsageError("bad " + what + " '" + text + "': expected a whole number " +
                     std::to_string(minimum) + "-" + std::to_string(maximum));
  }
  return std::atoll(text.c_str());
}

double ParseSeconds(const std::string& text, double maximum) {
  char* end = nullptr;
  errno = 0;
  double seconds = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  bool plainNumber = !text.empty() && end == text.c_str() + text.size() && errno == 0 &&
                     text.find_first_not_of("0123456789.") == std::string::npos;
  if (!plainNumber || !(seconds > 0) || seconds > maximum) {
    throw UsageError("bad seconds '" + text + "': expected a number above 0 and at most " +
                     std::to_string(static_cast<int>(maximum)));
  }
  return seconds;
}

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

bool ArgumentReader::AtOption() const {
  if (done() || optionsEnded_) return false;
  const std::string& next = arguments_[next_];
  return next == "-h" || (next.size() > 1 && next[0] == '-');
}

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

OptionSpec Flag(const char* name, bool* target) {
  return {name, false, [target](const std::string&) { *target = true; }};
}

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
    if (name == "--" && operands != nullptr) continue;
    if (name == "--help" || name == "-h") return true;
    const OptionSpec* option = nullptr;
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
