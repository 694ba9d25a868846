// Where `kvlink send --to` points: dotted addresses and host names, and the lookup of a name
// through a resolver that the test plays, so no name but its own is ever looked up.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cli.h"

namespace kvlink_tool {
namespace {

TEST(HostNameCheck, TakesLabelsOfLettersDigitsAndHyphens) {
  // The longest label IsHostName takes. With ".example" it makes 71 characters, far below the
  // limit of 253, so the label rule alone decides when one more 'a' brings it to 64.
  const std::string label63(63, 'a');
  const struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"localhost", true},
      {"build-box.example", true},
      {"a1.b2.c3", true},
      {"x", true},
      {"1host", true},
      {label63 + ".example", true},
      {label63 + "a.example", false},  // a label of 64
      {std::string(250, 'a') + ".com", false},
      {"", false},
      {"-host", false},
      {"host-", false},
      {"a..b", false},
      {".host", false},
      {"host.", false},
      {"local_host", false},
      {"a b", false},
      {"host:5", false},
      {"h\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    // The quotes in the message make the empty text and the one with a space readable when a row
    // fails.
    EXPECT_EQ(c.accepted, IsHostName(c.text)) << "'" << c.text << "'";
  }
}

TEST(EndpointParse, SplitsHostAndPortAndLeavesNamesForTheResolver) {
  // In a refused row `error` is a fragment to find in the message, not the whole of it, and
  // `address` and `port` are not looked at.
  const struct Case {
    const char* text;
    const char* host;     // nullptr: a UsageError saying `error`
    const char* address;  // empty until resolved for a host name
    int port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", "127.0.0.1", 5000, ""},
      {"localhost:1", "localhost", "", 1, ""},
      {"build-box.example:65535", "build-box.example", "", 65535, ""},
      {"localhost", nullptr, "", 0, "expected HOST:PORT"},
      {"localhost:0", nullptr, "", 0, "bad port '0'"},
      {"local_host:5000", nullptr, "", 0, "expected a dotted IPv4 address or a host name"},
      {"-x:5000", nullptr, "", 0, "or a host name"},
      {":5000", nullptr, "", 0, "or a host name"},
      // Digits and dots alone are an address, never a name to look up.
      {"127.0.0.300:5000", nullptr, "", 0, "expected a dotted IPv4 address, e.g."},
      {"127.1:5000", nullptr, "", 0, "expected a dotted IPv4 address, e.g."},
      {"0.0.0.0:5000", nullptr, "", 0, "not a peer one can connect to"},
      {"255.255.255.255:5000", nullptr, "", 0, "not a peer one can connect to"},
  };
  for (const auto& c : cases) {
    if (c.host == nullptr) {
      try {
        ParseEndpoint(c.text);
        // Reached only when ParseEndpoint returned without throwing. ADD_FAILURE records that and
        // goes on, so the later rows still run.
        ADD_FAILURE() << c.text << " was taken";
      } catch (const UsageError& error) {
        EXPECT_NE(std::string::npos, std::string(error.what()).find(c.error))
            << c.text << ": " << error.what();
      }
      // A refused row has no Endpoint to check, and comparing its null `host` with a std::string
      // would be undefined.
      continue;
    }
    Endpoint endpoint = ParseEndpoint(c.text);
    EXPECT_EQ(c.host, endpoint.host) << c.text;
    EXPECT_EQ(c.address, endpoint.address) << c.text;
    EXPECT_EQ(c.port, endpoint.port) << c.text;
    // Text() is built from `host`, not `address`, so "localhost:1" comes back unchanged although
    // its address is still empty.
    EXPECT_EQ(c.text, endpoint.Text());
  }
}

// Answers from a table and records every name it was asked for.
struct TableResolver {
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this table, not a copy. That is how `asked` fills up
  // where the test can read it, and why the table must outlive the function.
  HostResolver AsResolver() {
    return [this](const std::string& name, std::string* dotted, std::string* reason) {
      asked.push_back(name);
      auto found = answers.find(name);
      // An unknown name sets only the reason and leaves *dotted alone; it has been added to
      // `asked` by then.
      if (found == answers.end()) {
        *reason = "no such host in the table";
        return false;
      }
      *dotted = found->second;
      return true;
    };
  }
};

TEST(EndpointResolve, NamesAreLookedUpAndAddressesAreNot) {
  TableResolver table;
  table.answers = {{"localhost", "127.0.0.1"}, {"box", "10.1.2.3"}};

  Endpoint dotted = ParseEndpoint("127.0.0.2:7");
  ResolveEndpoint(&dotted, table.AsResolver());
  EXPECT_EQ("127.0.0.2", dotted.address);
  EXPECT_TRUE(table.asked.empty()) << "a dotted address went to the resolver";

  for (const auto& answer : table.answers) {
    Endpoint named = ParseEndpoint(answer.first + ":7");
    ResolveEndpoint(&named, table.AsResolver());
    EXPECT_EQ(answer.second, named.address) << answer.first;
    EXPECT_EQ(answer.first, named.host) << "the name stays for messages";
    EXPECT_EQ(7, named.port);
  }
  // The map iterates in key order, so "box" is asked for before "localhost" although the table
  // lists them the other way round. The exact list also shows that each name was looked up once.
  EXPECT_EQ((std::vector<std::string>{"box", "localhost"}), table.asked);
}

// Only "nowhere" fails in the resolver. The other three names get an answer, so ResolveEndpoint
// itself has to refuse it: the any address, the broadcast address, and text that is not dotted
// IPv4.
TEST(EndpointResolve, ANameThatDoesNotResolveToAPeerIsARuntimeFailure) {
  TableResolver table;
  table.answers = {{"any", "0.0.0.0"}, {"broadcast", "255.255.255.255"}, {"odd", "::1"}};
  const struct Case {
    const char* host;
    const char* message;
  } cases[] = {
      {"nowhere", "cannot resolve host name 'nowhere': no such host in the table"},
      {"any", "host name 'any' resolved to '0.0.0.0', not a peer one can connect to"},
      {"broadcast", "resolved to '255.255.255.255', not a peer"},
      {"odd", "resolved to '::1', not a peer"},
  };
  for (const Case& c : cases) {
    Endpoint endpoint = ParseEndpoint(std::string(c.host) + ":9");
    try {
      ResolveEndpoint(&endpoint, table.AsResolver());
      ADD_FAILURE() << c.host << " resolved to " << endpoint.address;
    } catch (const RuntimeFailure& error) {
      EXPECT_NE(std::string::npos, std::string(error.what()).find(c.message))
          << c.host << ": " << error.what();
    }
    EXPECT_EQ("", endpoint.address) << c.host;
  }
}

TEST(CountParse, TakesTheWholeRangeOfLongLong) {
  const long long most = std::numeric_limits<long long>::max();
  EXPECT_EQ(most, ParseCount(std::to_string(most), 0, most, "seed"));
  EXPECT_EQ(1234567890123LL, ParseCount("1234567890123", 0, most, "seed"));
  // Leading zeros are fine in a count, unlike in a dotted address: "007" is 7.
  EXPECT_EQ(7, ParseCount("007", 1, 10, "count"));
  // The first text is one more than the largest long long, 9223372036854775807, so it must be
  // caught as an overflow and not wrap to a negative number. The others show that only plain
  // digits pass: no sign, space, exponent or hex prefix, and not the empty text.
  for (const char* text :
       {"9223372036854775808", "99999999999999999999999", "", "+1", " 1", "-1", "1e3", "0x10"}) {
    EXPECT_THROW(ParseCount(text, 0, most, "seed"), UsageError) << "'" << text << "'";
  }
  // With limits 1 and 10, the values 11 and 0 lie just outside each end.
  EXPECT_THROW(ParseCount("11", 1, 10, "count"), UsageError);
  EXPECT_THROW(ParseCount("0", 1, 10, "count"), UsageError);
}

}  // namespace
}  // namespace kvlink_tool
