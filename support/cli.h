// Command-line parsing for the kvlink tool and the soak: options, addresses, ports, lists. No
// OS calls: host names are looked up through a resolver the caller passes in.
#ifndef KVLINK_SUPPORT_CLI_H_
#define KVLINK_SUPPORT_CLI_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvlink_tool {

// Exit codes scripts can rely on.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command ran and something failed
constexpr int kExitUsage = 2;    // the command line was wrong; nothing was attempted

// Thrown for a bad command line; main prints the message and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown for a failure at run time; main prints the message and exits with kExitFailure.
class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A dotted IPv4 address: four decimal numbers 0-255, no leading zeros, nothing else.
bool IsDottedIPv4(const std::string& text);

// "1".."65535"; throws UsageError naming `what` otherwise.
std::uint16_t ParsePort(const std::string& text, const std::string& what);

// A host name a resolver can be asked for: dot-separated labels of letters, digits and '-',
// each 1-63 characters and not starting or ending with '-', 253 characters at most in all.
bool IsHostName(const std::string& text);

struct Endpoint {
  std::string host;     // as given: a dotted IPv4 address or a host name
  std::string address;  // dotted IPv4: the host itself, or what ResolveEndpoint found
  std::uint16_t port = 0;
  // "HOST:PORT" as given, for messages.
  std::string Text() const { return host + ":" + std::to_string(port); }
};
// "HOST:PORT", HOST a dotted IPv4 address or a host name; throws UsageError otherwise. For a
// host name `address` stays empty until ResolveEndpoint.
Endpoint ParseEndpoint(const std::string& text);

// Looks `name` up for IPv4: true with the first address as dotted text, or false with the
// resolver's reason.
using HostResolver =
    std::function<bool(const std::string& name, std::string* dotted, std::string* reason)>;

// Fills in `address` of an endpoint given by host name; a dotted address is not looked up.
// Throws RuntimeFailure naming the host and the reason when the name does not resolve.
void ResolveEndpoint(Endpoint* endpoint, const HostResolver& resolve);

// "cannot read file 'x': No such file or directory": what failed, the path and errno's text.
std::string FileError(const std::string& failed, const std::string& path, int error);

// A decimal count within [minimum, maximum]; throws UsageError naming `what` otherwise.
long long ParseCount(const std::string& text, long long minimum, long long maximum,
                     const std::string& what);

// Seconds as a decimal number within (0, maximum]; throws UsageError otherwise.
double ParseSeconds(const std::string& text, double maximum);

// "16,1024,65536": each within [minimum, maximum]; throws UsageError otherwise.
std::vector<long long> ParseSizeList(const std::string& text, long long minimum, long long maximum);

// Walks a command's arguments: options first or mixed with operands, "--" ends options.
// Commands read it through ParseOptions.
class ArgumentReader {
 public:
  explicit ArgumentReader(std::vector<std::string> arguments);

  bool done() const { return next_ >= arguments_.size(); }
  // True before a "--" when the next argument is "-" followed by anything ("-h", "--to", "-1").
  bool AtOption() const;
  // Takes the next argument; for "--name=value" it returns "--name" and keeps the value.
  std::string TakeOption();
  // The value of the option just taken: from "=value" or the next argument.
  std::string TakeValue(const std::string& option);
  std::string TakeOperand();
  // For an option that takes no value: "--hex=1" is an error.
  void RefuseValue(const std::string& option);

 private:
  std::vector<std::string> arguments_;
  std::size_t next_ = 0;
  bool optionsEnded_ = false;
  bool hasInlineValue_ = false;
  std::string inlineValue_;
};

// One option of a command: "--name" alone (a flag) or "--name VALUE" / "--name=VALUE".
struct OptionSpec {
  const char* name;
  bool takesValue;
  // Stores the value (empty for a flag); throws UsageError for a bad one.
  std::function<void(const std::string& value)> apply;
};

// A flag that sets `*target` to true.
OptionSpec Flag(const char* name, bool* target);

// Reads every argument by `options`, in order. "--help" or "-h" stops it and returns true.
// Operands go to `operands`, also after a "--"; with none, an operand is an error. Throws
// UsageError for an unknown option, a missing value or a value given to a flag.
bool ParseOptions(ArgumentReader& arguments, const std::vector<OptionSpec>& options,
                  std::vector<std::string>* operands);

// Prints a command's help on standard output; returns kExitOk.
int ShowHelp(const char* help);

}  // namespace kvlink_tool

#endif  // KVLINK_SUPPORT_CLI_H_
