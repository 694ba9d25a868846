// Lines of the trace cut into their fields, for the trace's tests; by hand rather than with
// std::regex, which GCC 12 warns about in the sanitizer builds.
#ifndef KVLINK_TESTING_TRACE_LINES_H_
#define KVLINK_TESTING_TRACE_LINES_H_

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kvlink {
namespace testing_support {

// A trace file's lines, as written; none when it cannot be read.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

struct TraceLine {
  bool ok = false;  // a stamp, pid=N, and the object and event after them
  std::string stamp;
  std::string pid;    // the number alone
  std::string kind;   // typed-server
  std::string where;  // port=5050, peer=127.0.0.1:5050
  std::string event;
  std::string facts;  // the rest, as written
};

// 2027-01-04T12:14:06.850967Z: UTC to the microsecond.
inline bool IsTraceStamp(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

inline bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

inline TraceLine ParseTraceLine(const std::string& text) {
  TraceLine line;
  std::string fields[5];
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    const std::size_t space = text.find(' ', at);
    const bool last = i == 4;
    if (space == std::string::npos && !last) return line;
    fields[i] = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
  }
  line.stamp = fields[0];
  line.kind = fields[2];
  line.where = fields[3];
  line.event = fields[4];
  line.facts = at < text.size() ? text.substr(at) : "";
  if (fields[1].rfind("pid=", 0) != 0) return line;
  line.pid = fields[1].substr(4);
  line.ok = IsTraceStamp(line.stamp) && AllDigits(line.pid) && !line.kind.empty() &&
            !line.where.empty() && !line.event.empty();
  return line;
}

// The count a trace.dropped line reports, or -1 for any other line.
inline long long DroppedLines(const TraceLine& line) {
  if (!line.ok || line.kind != "trace" || line.event != "trace.dropped") return -1;
  if (line.facts.rfind("lines=", 0) != 0 || !AllDigits(line.facts.substr(6))) return -1;
  return std::atoll(line.facts.c_str() + 6);
}

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_TRACE_LINES_H_
