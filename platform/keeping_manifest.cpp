/*
 * Turns the records of a run into lines of text and reads them back. Each line is a kind word and
 * fields parted by single spaces; LineOf builds it, and Fields takes it apart while checking it.
 * Text is escaped so that no field can contain a space or line end, which lets the parser split
 * before it decodes. The Line functions and the branches of ParseManifest have to name the same
 * fields in the same order. Lines can be appended one at a time, and the parser keeps what
 * precedes a broken or unfinished one.
 */
#include "platform/keeping_manifest.h"

#include <charconv>
#include <cstdio>

namespace vexa::host::keeping {

namespace {

// Compared as a whole line, so a manifest with any other first line is refused outright instead of
// being read in part.
constexpr std::string_view kFirstLine = "vexafix-undo 1";

// Text fields may hold any byte: those that would break a line into
// fields, or are not plain ASCII, are written as %XX. An empty field is a
// lone "%", which no escaped text is.
std::string Escaped(std::string_view text) {
  if (text.empty()) return "%";
  std::string out;
  for (const char c : text) {
    // Unsigned, as a plain char above 0x7F may be negative and would miss the range test. The text
    // "A B%" comes out as "A%20B%25".
    const auto byte = static_cast<uint8_t>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses Escaped and gives nothing for a damaged escape. A lone "%" has to be tested first,
// since the loop would take it for an escape without digits.
std::optional<std::string> Unescaped(std::string_view field) {
  if (field == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // Both digits must lie within the field: in "a%2" the sign is at 1 and 1 + 2 reaches the size
    // 3, so it is refused.
    if (i + 2 >= field.size()) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(field.data() + i + 1, field.data() + i + 3, value, 16);
    // from_chars stops quietly at the first character that is no digit, so "%2x" is caught only by
    // comparing the end.
    if (error != std::errc() || end != field.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    // Skips the two digits; the loop itself steps over the sign.
    i += 2;
  }
  return out;
}

// Gives two digits for each byte, which suits file content better than escapes: the bytes 4D 5A 00
// become "4d5a00". Empty content is a lone "%", so that the field is not lost.
std::string Hex(std::string_view bytes) {
  if (bytes.empty()) return "%";
  std::string out;
  for (const char c : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(c));
    out += hex;
  }
  return out;
}

std::optional<std::string> Unhexed(std::string_view field) {
  if (field == "%") return std::string();
  // An odd length means a digit is missing, and the pairs below would read past the field.
  if (field.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < field.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(field.data() + i, field.data() + i + 2, value, 16);
    if (error != std::errc() || end != field.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

std::string Crc(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

// Nanoseconds are padded to nine digits, so 5 ns is ".000000005". Both parts are written as they
// are held: half a second before the epoch, held as -1 and 500000000, is "-1.500000000", and
// TimeField reads it back the same way.
std::string Time(const Stamp& stamp) {
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09u", static_cast<long long>(stamp.seconds),
                stamp.nanoseconds);
  return text;
}

// A line built field by field, by appending: GCC 12 at -O3 takes a sum
// of strings that starts with a literal for an overlapping copy.
class LineOf {
 public:
  explicit LineOf(std::string_view kind) : line_(kind) {}
  // Adds the field as it stands. Text that may hold spaces or other special bytes has to go
  // through Escaped first, or it would shift the fields after it.
  LineOf& operator<<(std::string_view field) {
    line_ += ' ';
    line_ += field;
    return *this;
  }
  LineOf& operator<<(uint64_t number) { return *this << std::string_view(std::to_string(number)); }
  // Takes two fields, the drive letter and the directory. A drive's root has an empty directory
  // and is written as "C %".
  LineOf& operator<<(const Place& place) {
    line_ += ' ';
    line_ += place.drive;
    return *this << std::string_view(Escaped(place.dir));
  }
  // Moves the line out, so the builder is used up by this call.
  std::string Done() {
    line_ += '\n';
    return std::move(line_);
  }

 private:
  std::string line_;
};

// The length 2 is given so that the zero byte counts as one of the characters looked for; a plain
// literal would end before it.
bool OneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// One line taken apart into its fields, read in turn.
class Fields {
 public:
  // Splits at every space, so two in a row give an empty field and a space at the end gives one
  // more. The fields are views into the line, whose text must outlive this object.
  explicit Fields(std::string_view line) {
    size_t start = 0;
    while (start <= line.size()) {
      const size_t space = std::min(line.find(' ', start), line.size());
      fields_.push_back(line.substr(start, space - start));
      start = space + 1;
    }
  }
  size_t size() const { return fields_.size(); }
  bool ok() const { return ok_; }
  // True only if nothing failed and every field was used, so a line with extra fields is refused
  // as well. A failure is never cleared, which lets the parser read a whole line and ask once at
  // the end.
  bool done() const { return ok_ && next_ == fields_.size(); }
  void Fail() { ok_ = false; }

  std::string_view Word() {
    if (next_ >= fields_.size()) {
      // Running out of fields marks the line as bad and returns an empty word, so later reads need
      // no check of their own.
      ok_ = false;
      return {};
    }
    return fields_[next_++];
  }
  std::string Text() {
    auto text = Unescaped(Word());
    if (!text) ok_ = false;
    return text.value_or("");
  }
  std::string Bytes() {
    auto bytes = Unhexed(Word());
    if (!bytes) ok_ = false;
    return bytes.value_or("");
  }
  template <typename T>
  T Number(int base = 10) {
    const std::string_view word = Word();
    T value{};
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    // The whole word has to be a number that fits T: "12x", an empty word and an overflow all
    // fail, for example "10000" read as 16 bits in base 16.
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) ok_ = false;
    return value;
  }
  uint32_t CrcField() { return Number<uint32_t>(16); }
  // "-" for none.
  bool None() {
    // Uses up the field only if it is "-"; otherwise it stays for the read that follows.
    if (next_ < fields_.size() && fields_[next_] == "-") {
      ++next_;
      return true;
    }
    return false;
  }
  std::optional<uint32_t> OptionalCrc() {
    if (None()) return std::nullopt;
    return CrcField();
  }
  // A name in a directory: one component, which reaches nothing outside
  // it, whatever the manifest was made to say.
  std::string Name() {
    std::string name = Text();
    if (!OneComponent(name)) ok_ = false;
    return name;
  }
  // The name of a kept file, which only the program gives.
  std::string KeptName() {
    std::string name = Name();
    // Begin deletes files by these names, so a name without the prefix and suffix that KeepName
    // gives makes the line unreadable and is never acted on.
    if (!name.starts_with(".vexafix-") || !name.ends_with(".kept")) ok_ = false;
    return name;
  }
  std::string OptionalKeptName() { return None() ? std::string() : KeptName(); }
  // "=" and the text, or "-".
  std::optional<std::string> OptionalValue() {
    if (None()) return std::nullopt;
    const std::string_view word = Word();
    // The "=" keeps a value apart from its absence: "=%" is an empty value, "=-" a value of one
    // dash, and "-" alone means there was none.
    auto text = word.starts_with('=') ? Unescaped(word.substr(1)) : std::nullopt;
    if (!text) ok_ = false;
    return text;
  }
  std::optional<uint16_t> OptionalBits() {
    if (None()) return std::nullopt;
    return Number<uint16_t>(16);
  }
  char Drive() {
    const std::string_view word = Word();
    if (word.size() != 1 || word[0] < 'A' || word[0] > 'Z') ok_ = false;
    // The letter returned for an empty word is only a filler, as the line has already failed by
    // then.
    return word.empty() ? 'C' : word[0];
  }
  Place PlaceField() {
    Place place;
    place.drive = Drive();
    // Checked after unescaping, so "A%2FB" counts as the two names A and B, and an escaped ".." is
    // refused like a plain one.
    place.dir = Text();
    // Below the drive's root, name by name.
    if (!place.dir.empty()) {
      size_t start = 0;
      for (;;) {
        const size_t slash = place.dir.find('/', start);
        // Empty names fail too, which rules out a slash at the start, at the end or doubled. For
        // the last name slash is npos, and substr cuts the excess length at the end of the text.
        if (!OneComponent(place.dir.substr(start, slash - start))) ok_ = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    return place;
  }
  Stamp TimeField() {
    const std::string_view word = Word();
    const size_t dot = word.find('.');
    Stamp stamp;
    // Exactly nine digits must follow the dot: "5.5" would otherwise be read as 5 nanoseconds, not
    // half a second.
    if (dot == std::string_view::npos || word.size() - dot - 1 != 9) {
      ok_ = false;
      return stamp;
    }
    const auto [s_end, s_error] = std::from_chars(word.data(), word.data() + dot, stamp.seconds);
    const auto [n_end, n_error] =
        std::from_chars(word.data() + dot + 1, word.data() + word.size(), stamp.nanoseconds);
    if (s_error != std::errc() || s_end != word.data() + dot || n_error != std::errc() ||
        n_end != word.data() + word.size() || stamp.nanoseconds > 999999999) {
      ok_ = false;
    }
    return stamp;
  }

 private:
  std::vector<std::string_view> fields_;
  size_t next_ = 0;
  bool ok_ = true;
};

}  // namespace

// Gives the two lines a manifest must begin with to be written by Begin; ParseManifest returns
// nothing if either is absent.
std::string StartLines(int64_t started, std::string_view token) {
  std::string text(kFirstLine);
  text += '\n';
  // The start time is signed, so it is turned into text here instead of using the unsigned number
  // overload.
  text += (LineOf("run") << std::string_view(std::to_string(started)) << Escaped(token)).Done();
  return text;
}

std::string Line(const DirectoryTimes& directory) {
  return (LineOf("dir") << directory.place << directory.inode << Time(directory.access)
                        << Time(directory.write))
      .Done();
}

std::string Line(const Dropped& dropped) {
  return (LineOf("drop") << dropped.place << Escaped(dropped.keep)).Done();
}

// A change without a kept file has "-" for its name, and an unread old file "-" for its CRC. A
// real kept name begins with a dot, so it cannot be mistaken for that.
std::string Line(const CopyChange& change) {
  return (LineOf("copy") << change.number << change.place << Escaped(change.name)
                         << (change.keep.empty() ? std::string("-") : Escaped(change.keep))
                         << change.old_size
                         << (change.old_crc ? Crc(*change.old_crc) : std::string("-"))
                         << change.new_size << Crc(change.new_crc) << Escaped(change.dos_path))
      .Done();
}

std::string Line(const LevelChange& change) {
  // Eight chars are enough for the four hex digits of 16 bits. The mode below is in octal, so 0644
  // is written "644"; the parser reads the two with bases 16 and 8.
  char fat[8] = "-";
  if (change.fat_attributes) std::snprintf(fat, sizeof fat, "%x", *change.fat_attributes);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", change.mode);
  std::string attrib = "-";
  // Set but empty is written "=%", so that an empty attribute is told from a missing one.
  if (change.dos_attrib) {
    attrib = "=";
    attrib += Escaped(*change.dos_attrib);
  }
  return (LineOf("level") << change.number << change.place << Escaped(change.name) << change.offset
                          << Hex(change.old_bytes) << Hex(change.new_bytes) << change.old_size
                          << Crc(change.old_crc) << change.new_size << Crc(change.new_crc) << attrib
                          << std::string_view(fat) << std::string_view(mode) << Time(change.access)
                          << Time(change.write) << Escaped(change.dos_path))
      .Done();
}

std::string WithdrawnLine(uint32_t number) {
  return (LineOf("withdrawn") << number).Done();
}

std::string UnkeptLine(uint32_t number, Unkept why) {
  return (LineOf("unkept") << number << (why == Unkept::kRoom ? "room" : "error")).Done();
}

std::string EndLine(int code) {
  return (LineOf("end") << std::string_view(std::to_string(code))).Done();
}

// Groups the lines by kind instead of the order a run appends them in. ParseManifest sorts lines
// into separate lists anyway, and only the order of the changes among themselves is kept.
// cut_short has no line, so it is not carried over.
std::string ManifestText(const Manifest& manifest) {
  std::string text = StartLines(manifest.started, manifest.token);
  for (const auto& directory : manifest.directories) text += Line(directory);
  for (const auto& dropped : manifest.dropped) text += Line(dropped);
  for (const auto& change : manifest.changes) {
    text += std::visit([](const auto& c) { return Line(c); }, change);
  }
  for (const uint32_t number : manifest.withdrawn) text += WithdrawnLine(number);
  for (const auto& [number, why] : manifest.unkept) text += UnkeptLine(number, why);
  if (manifest.end_code) text += EndLine(*manifest.end_code);
  return text;
}

// Returns nothing if the text is not a manifest or has no readable run line. Otherwise it returns
// what was read up to the first bad or unfinished line, with cut_short set if there was one.
std::optional<Manifest> ParseManifest(std::string_view text) {
  const size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos || text.substr(0, first_end) != kFirstLine) {
    return std::nullopt;
  }
  Manifest manifest;
  bool started = false;
  size_t at = first_end + 1;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      // A run stopped in the middle of an append leaves such a line. It is not parsed even if it
      // looks complete, since a number in it may lack its last digits.
      manifest.cut_short = true;  // the last line never got its end
      break;
    }
    Fields f(text.substr(at, end - at));
    at = end + 1;
    const std::string_view kind = f.Word();
    if (kind == "run") {
      manifest.started = f.Number<int64_t>();
      manifest.token = f.Text();
      // Stays false when the run line is damaged; the loop then ends below and the whole manifest
      // is refused.
      started = f.done();
    } else if (kind == "dir") {
      DirectoryTimes directory;
      directory.place = f.PlaceField();
      directory.inode = f.Number<uint64_t>();
      directory.access = f.TimeField();
      directory.write = f.TimeField();
      // Each record is stored only after its whole line has passed, so a damaged line leaves no
      // half-filled entry.
      if (f.done()) manifest.directories.push_back(std::move(directory));
    } else if (kind == "drop") {
      Dropped dropped;
      dropped.place = f.PlaceField();
      dropped.keep = f.KeptName();
      if (f.done()) manifest.dropped.push_back(std::move(dropped));
    } else if (kind == "copy") {
      CopyChange change;
      change.number = f.Number<uint32_t>();
      change.place = f.PlaceField();
      change.name = f.Name();
      change.keep = f.OptionalKeptName();
      change.old_size = f.Number<uint64_t>();
      change.old_crc = f.OptionalCrc();
      change.new_size = f.Number<uint64_t>();
      change.new_crc = f.CrcField();
      change.dos_path = f.Text();
      if (f.done()) manifest.changes.emplace_back(std::move(change));
    } else if (kind == "level") {
      LevelChange change;
      change.number = f.Number<uint32_t>();
      change.place = f.PlaceField();
      change.name = f.Name();
      change.offset = f.Number<uint64_t>();
      change.old_bytes = f.Bytes();
      change.new_bytes = f.Bytes();
      change.old_size = f.Number<uint64_t>();
      change.old_crc = f.CrcField();
      change.new_size = f.Number<uint64_t>();
      change.new_crc = f.CrcField();
      change.dos_attrib = f.OptionalValue();
      change.fat_attributes = f.OptionalBits();
      change.mode = f.Number<uint32_t>(8);
      change.access = f.TimeField();
      change.write = f.TimeField();
      change.dos_path = f.Text();
      if (f.done()) manifest.changes.emplace_back(std::move(change));
    } else if (kind == "withdrawn") {
      const auto number = f.Number<uint32_t>();
      // Refers to a change by its number. The change itself stays in the list, and whoever reads
      // the manifest has to combine the two.
      if (f.done()) manifest.withdrawn.insert(number);
    } else if (kind == "unkept") {
      const auto number = f.Number<uint32_t>();
      const std::string_view why = f.Word();
      // The reason must be one of the two words UnkeptLine writes; the choice below would
      // otherwise turn any other word into kError.
      if (why != "room" && why != "error") f.Fail();
      if (f.done()) {
        manifest.unkept.emplace_back(number, why == "room" ? Unkept::kRoom : Unkept::kError);
      }
    } else if (kind == "end") {
      const int code = f.Number<int>();
      if (f.done()) manifest.end_code = code;
    } else {
      // An unknown kind is not skipped but ends the reading, like any other bad line.
      f.Fail();
    }
    if (!f.done()) {
      // A line that cannot be read: what it says and what follows it are
      // not known.
      manifest.cut_short = true;
      break;
    }
  }
  if (!started) return std::nullopt;
  return manifest;
}

// For host name "A.EXE", token "34abcdef" and number 1 this gives
// ".vexafix-A.EXE.34abcdef-1.kept". The number separates changes within a run and the token
// separates runs. Prefix and suffix must stay as Fields::KeptName expects them, or the next run
// could not read the manifest.
std::string KeepName(std::string_view host_name, std::string_view token, uint32_t number) {
  std::string name = ".vexafix-";
  name += host_name;
  name += '.';
  name += token;
  name += '-';
  name += std::to_string(number);
  name += ".kept";
  return name;
}

}  // namespace vexa::host::keeping
