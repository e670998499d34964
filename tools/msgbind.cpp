// msgbind: turns the readable message texts (console/messages/fix_msg.txt)
// into the catalog block that is bound into the installer, written out as a
// C++ source file, and a header that names every message, so that code says
// msg::kBypassingSubdirectory and never a bare number.
//
//   msgbind <texts> <output.cpp> <names.h>
//
// Any fault in the texts is reported as "<file>:<line>: error: ..." with a
// non-zero exit status, and no output is left behind, so the build stops.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage.h"

namespace {

struct Message {
  char type = 'I';
  std::string name;  // the constant's name without its "k"
  std::string text;  // code page 437
};

struct BindError {
  size_t line;
  std::string what;
};

std::string Display(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Splits into lines without their LF; a CR before the LF goes too, so a
// checkout with CR LF line ends binds the same texts.
std::vector<std::string> SplitLines(const std::string& file) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string ToCodePage(std::string_view utf8, size_t line_number) {
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      throw BindError{line_number, "tab or control character in a text"};
    }
  }
  auto converted = vexa::Cp437FromUtf8(utf8);
  if (converted) return *converted;
  // Name the first offending character.
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 1;
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    const std::string_view one = utf8.substr(i, len);
    if (!vexa::Cp437FromUtf8(one)) {
      throw BindError{line_number, "character \"" + std::string(one) +
                                       "\" has no code page 437 form (or the line is not UTF-8)"};
    }
    i += len;
  }
  throw BindError{line_number, "text is not valid UTF-8"};
}

bool ParseNumber(std::string_view digits, uint16_t& number) {
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return false;
  number = static_cast<uint16_t>(value);
  return true;
}

// A message's name becomes a C++ constant: a capital letter, then letters
// and digits.
bool IsMessageName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

std::map<uint16_t, Message> Parse(const std::string& file) {
  static constexpr std::string_view kOpen = "@message";
  static constexpr std::string_view kEnd = "@end";
  std::map<uint16_t, Message> messages;
  std::map<std::string, uint16_t> names;
  const std::vector<std::string> lines = SplitLines(file);
  bool in_block = false;
  size_t block_line = 0;
  uint16_t number = 0;
  Message current;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t line_number = i + 1;
    std::string_view line = lines[i];
    if (!in_block) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream words{std::string(line)};
      std::string keyword, digits, type, name, extra;
      words >> keyword >> digits >> type >> name;
      if (keyword != kOpen) {
        throw BindError{line_number, "expected \"@message <number> <I|E> <Name>\" or a # comment"};
      }
      if (!ParseNumber(digits, number)) {
        throw BindError{line_number, "message number \"" + digits + "\" is not 0 to 65535"};
      }
      if (type != "I" && type != "E") {
        throw BindError{line_number, "type letter \"" + type + "\" of message " + digits +
                                         " is neither I nor E"};
      }
      if (!IsMessageName(name)) {
        throw BindError{line_number, "message " + digits + " needs a name after its type letter: " +
                                         "a capital letter, then letters and digits"};
      }
      if (words >> extra) throw BindError{line_number, "unexpected \"" + extra + "\" after name"};
      if (messages.contains(number)) {
        throw BindError{line_number, "message " + digits + " is defined twice"};
      }
      if (const auto named = names.find(name); named != names.end()) {
        throw BindError{line_number,
                        "name " + name + " is already message " + std::to_string(named->second)};
      }
      names.emplace(name, number);
      current = Message{type[0], name, {}};
      in_block = true;
      block_line = line_number;
      continue;
    }
    // Editors strip trailing blanks unasked; a text keeps one only in front
    // of "@end", where no editor touches it.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      throw BindError{line_number,
                      "line ends in a blank; put \"@end\" after a blank that ends a text"};
    }
    if (line == kEnd) {
      messages.emplace(number, std::move(current));
      in_block = false;
      continue;
    }
    if (line.ends_with(kEnd)) {
      current.text += ToCodePage(line.substr(0, line.size() - kEnd.size()), line_number);
      messages.emplace(number, std::move(current));
      in_block = false;
      continue;
    }
    current.text += ToCodePage(line, line_number);
    current.text += "\r\n";
  }
  if (in_block) {
    throw BindError{block_line, "message " + std::to_string(number) + " has no \"@end\""};
  }
  if (messages.empty()) throw BindError{lines.size(), "no messages"};
  return messages;
}

void Put16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void Set16(std::vector<uint8_t>& out, size_t at, size_t value) {
  out[at] = static_cast<uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

void PutText(std::vector<uint8_t>& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
}

std::vector<uint8_t> Bind(const std::map<uint16_t, Message>& messages, size_t last_line) {
  std::vector<uint8_t> block;
  block.push_back(0xFF);
  PutText(block, "MKMSGSEG");
  block.push_back(0x00);
  Put16(block, 1);
  Put16(block, 0);
  Put16(block, 0x002A);  // the file table
  // The retrieval entry. In the original form this is code that hands a
  // retrieval call and the block to the system's retrieval service; this
  // build retrieves in C++ (console/catalog.cpp), so the 25 bytes stay zero
  // and the layout around them is kept.
  block.insert(block.end(), 25, 0x00);
  block.push_back(0xFF);
  Put16(block, 1);       // one bound catalog
  Put16(block, 0x0030);  // its file name
  Put16(block, 0x0038);  // its component header
  PutText(block, "FIX.MSG");
  block.push_back(0x00);
  PutText(block, "FIX");
  Put16(block, messages.size());
  const size_t offsets = block.size();
  block.resize(block.size() + 2 * messages.size());
  size_t index = 0;
  for (const auto& [number, message] : messages) {
    const size_t length = 1 + message.text.size();
    if (block.size() > 0xFFFF || length > 0xFFFF) {
      throw BindError{last_line, "the catalog does not fit 16-bit offsets"};
    }
    Set16(block, offsets + 2 * index++, block.size());
    Put16(block, number);
    Put16(block, length);
    block.push_back(static_cast<uint8_t>(message.type));
    PutText(block, message.text);
  }
  if (block.size() > 0x10000) throw BindError{last_line, "the catalog exceeds 64 KiB"};
  return block;
}

std::string Source(const std::vector<uint8_t>& block, const std::string& from) {
  std::string out;
  out += "// Generated by msgbind from " + from + "; edit that file, not this one.\n";
  out += "#include <cstddef>\n#include <cstdint>\n\nnamespace vexa {\n\n";
  out += "extern const uint8_t kBoundCatalogBlock[];\nextern const size_t kBoundCatalogSize;\n\n";
  out += "const uint8_t kBoundCatalogBlock[] = {";
  char hex[8];
  for (size_t i = 0; i < block.size(); ++i) {
    out += i % 16 == 0 ? "\n    " : " ";
    std::snprintf(hex, sizeof hex, "0x%02X,", block[i]);
    out += hex;
  }
  out +=
      "\n};\n\nconst size_t kBoundCatalogSize = sizeof kBoundCatalogBlock;\n\n}  // namespace "
      "vexa\n";
  return out;
}

std::string Names(const std::map<uint16_t, Message>& messages, const std::string& from) {
  std::string out;
  out += "// Generated by msgbind from " + from + "; edit that file, not this one.\n";
  out += "// The catalog's messages by name.\n#pragma once\n\nnamespace vexa::msg {\n\n";
  for (const auto& [number, message] : messages) {
    out += "inline constexpr int k" + message.name + " = " + std::to_string(number) + ";\n";
  }
  out += "\n}  // namespace vexa::msg\n";
  return out;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: msgbind <texts> <output.cpp> <names.h>\n";
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];
  const std::string names_output = argv[3];
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << input << ": error: cannot read the message texts\n";
    return 1;
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  const std::string file = contents.str();
  std::string source;
  std::string names;
  try {
    const auto messages = Parse(file);
    source = Source(Bind(messages, SplitLines(file).size()), Display(input));
    names = Names(messages, Display(input));
  } catch (const BindError& e) {
    std::cerr << input << ":" << e.line << ": error: " << e.what << "\n";
    std::remove(output.c_str());
    std::remove(names_output.c_str());
    return 1;
  }
  if (!WriteFile(output, source) || !WriteFile(names_output, names)) {
    std::cerr << output << ": error: cannot write the bound catalog\n";
    std::remove(output.c_str());
    std::remove(names_output.c_str());
    return 1;
  }
  return 0;
}
