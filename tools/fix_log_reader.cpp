#include "tools/fix_log_reader.h"

#include <algorithm>
#include <cstdio>

#include "platform/codepage.h"

namespace vexa::tools {
namespace {

constexpr std::string_view kStamp("\xFE\x00", 2);
constexpr std::string_view kEndMark("\r\n\x1A\x00", 4);
constexpr std::string_view kEndOfRun("\x1A\x00", 2);
constexpr std::string_view kErrorsNotice =
    "Errors logged, please review log file for explanations.";
constexpr std::string_view kRunStart = "REPLACE MODULES ON DRIVE C:";
// Messages 52 to 56, the records that set the errors notice.
constexpr std::string_view kErrorRecord = "Error while ";
// A module's name padded to 12 characters, then its zero byte.
constexpr size_t kModuleLineSize = 13;

std::string Readable(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    } else if (byte < 0x80) {
      text += c;
    } else {
      text += Utf8FromCp437(std::string_view(&c, 1));
    }
  }
  return text;
}

}  // namespace

FixLogReading ReadFixLog(std::string_view log, std::string_view stamped_at) {
  FixLogReading reading;
  const bool stamped = log.starts_with(kStamp);
  const bool notice_first = log.starts_with(kErrorsNotice);
  const bool ends_marked = log.ends_with(kEndMark);

  std::vector<std::string_view> pieces;
  size_t body = stamped ? kStamp.size() : 0;
  const bool notice = log.substr(body).starts_with(kErrorsNotice);
  if (notice) body += kErrorsNotice.size();
  for (std::string_view rest = log.substr(body); !rest.empty();) {
    const size_t end = rest.find("\r\n");
    pieces.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }

  // A run ends with its end mark; what follows the last one is a run that
  // did not end. Where no run has ended, the records are a run's only if
  // one started: the first records of a log may have been overwritten by
  // the errors notice, its own header among them.
  std::vector<size_t> ends;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].starts_with(kEndOfRun)) ends.push_back(i);
  }
  const size_t tail = ends.empty() ? 0 : ends.back() + 1;
  bool unended = tail < pieces.size();
  if (ends.empty()) {
    unended = notice_first || std::find(pieces.begin(), pieces.end(), kRunStart) != pieces.end();
  }
  reading.runs = ends.size() + (unended ? 1 : 0);
  const size_t last_from = unended ? tail : ends.size() >= 2 ? ends[ends.size() - 2] + 1 : 0;
  const size_t last_to = unended ? pieces.size() : ends.empty() ? 0 : ends.back();
  for (size_t i = last_from; i < last_to; ++i) {
    if (pieces[i].starts_with(kErrorRecord)) ++reading.last_errors;
  }
  if (ends_marked) {
    reading.last =
        reading.last_errors > 0 ? RunEnding::kCompletedWithErrors : RunEnding::kCompleted;
  } else if (notice_first) {
    reading.last = RunEnding::kDiskFull;
  } else if (reading.runs > 0) {
    reading.last = RunEnding::kInterrupted;
  }

  // What overwrote the log's first bytes, shown where it stands.
  std::vector<std::string> marks;
  if (stamped) {
    const bool now =
        reading.last == RunEnding::kCompleted || reading.last == RunEnding::kCompletedWithErrors;
    marks.push_back(now ? "[completion stamp " + std::string(stamped_at) + "]"
                        : "[completion stamp of an earlier run]");
  }
  if (notice) marks.push_back("[" + std::string(kErrorsNotice) + "]");
  if (pieces.empty() && !marks.empty()) pieces.push_back({});
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    std::vector<std::string> parts = i == 0 ? marks : std::vector<std::string>{};
    if (piece.starts_with(kEndOfRun)) {
      parts.push_back("[end of run]");
      piece.remove_prefix(kEndOfRun.size());
    }
    if (piece.size() == kModuleLineSize && piece.back() == '\0') {
      piece.remove_suffix(1);
      piece = piece.substr(0, piece.find_last_not_of(' ') + 1);
    }
    if (!piece.empty() || parts.empty()) parts.push_back(Readable(piece));
    std::string line;
    for (const std::string& part : parts) {
      if (!line.empty()) line += ' ';
      line += part;
    }
    reading.lines.push_back(line);
  }
  return reading;
}

}  // namespace vexa::tools
