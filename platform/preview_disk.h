// A disk that writes nothing at all and answers as if its writes had been
// made: the disk of a preview, which runs the installer's own code over the
// machine's real drives. Reads go to the disk it wraps; every change is
// kept here instead and shown to whatever the run looks at afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/forwarding_disk.h"
#include "platform/host_names.h"

namespace vexa {

class PreviewDisk final : public ForwardingDisk {
 public:
  // How many entries a directory holds where it really lies, those the
  // program cannot see included; 0 on success.
  using EntryCounter = std::function<int(std::string_view directory, size_t& entries)>;

  // `codepage` is the machine's, whose rules the wrapped disk spells paths
  // by. Without a counter a directory's entries are the ones its search
  // shows.
  PreviewDisk(Disk& inner, uint16_t codepage, EntryCounter count_entries = {});

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override;
  int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) override;
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override;
  int SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) override;
  int CloseFile(Handle handle) override;
  int GetFileAttributes(std::string_view name, uint16_t& attributes) override;
  int SetFileAttributes(std::string_view name, uint16_t attributes) override;
  int SetFileTimes(Handle handle, const FileTimes& times) override;
  int DeleteFile(std::string_view name) override;
  int RemoveDirectory(std::string_view name) override;
  int ExaminePath(std::string_view path, PathFacts& facts) override;
  int ChangeDirectory(std::string_view path) override;
  int SelectDrive(int drive) override;
  int FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                SearchHandle& search) override;
  int FindNext(SearchHandle search, FindRecord& record) override;
  int FindClose(SearchHandle search) override;
  int CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                        FileId& fresh) override;
  int FlushFile(Handle handle) override;
  int CommitReplacement(Handle handle) override;

  // A copy that a replacement would have put a new file in the place of.
  struct Replacement {
    std::string path;  // as the disk spells it
    FileId old_file;   // the file of the host it replaces
    FileId new_file;   // the identity the run was given for the new one
    uint32_t old_size = 0;
    uint32_t old_allocated = 0;
  };
  // Why a deletion or a removal was refused.
  enum class Refusal : uint8_t {
    kNone,
    kReadOnly,
    kNotEmpty,
    kCurrentDirectory,  // the current directory of its drive
    kDirectory,         // a directory named as a file to delete
  };
  // A file deleted or a directory removed, or one whose deletion or
  // removal the disk refused (`error`, for `why`).
  struct Removal {
    std::string path;
    bool directory = false;
    int error = 0;
    Refusal why = Refusal::kNone;
  };
  const std::vector<Replacement>& replacements() const { return replacements_; }
  const std::vector<Removal>& removals() const { return removals_; }
  // The file of the host behind an identity the run was given: a new
  // file's is the file it replaced.
  FileId HostFileOf(FileId id) const;

 private:
  struct OpenEntry {
    FileId id;         // what the run sees: a new file's own identity
    FileId host_file;  // the host's file read through this handle
    bool writable = false;
    bool deny_all = false;
    uint64_t position = 0;
    // A replacement's new file, which exists nowhere.
    bool replacement = false;
    std::string path;
    FileId real_parent;  // the directory the old file really lies in
    uint16_t attributes = 0;
    uint64_t size = 0;
    FileTimes times;
    uint32_t old_size = 0;
    uint32_t old_allocated = 0;
  };
  // One handle of the wrapped disk for each host file open here, shared by
  // every handle of it: sharing is decided here, as the wrapped disk would.
  struct InnerFile {
    Handle handle = 0;
    int users = 0;
    uint64_t position = 0;
    // Its size on the host; kUnknownSize when beyond 4 GiB.
    uint64_t size = 0;
  };
  // What the run wrote to a file, in order.
  struct Patch {
    bool emptied = false;
    std::vector<std::pair<uint64_t, std::string>> writes;
    uint64_t end = 0;
  };
  // A new file in an old one's place.
  struct NewFile {
    FileId id;
    uint16_t attributes = 0;
    uint64_t size = 0;
    FileTimes times;
  };
  struct SearchState {
    bool parsed = false;
    host::DosPath dir;
    uint16_t mask = 0;
    bool dir_known = false;
    FileId dir_id;
  };

  std::expected<host::DosPath, int> Parse(std::string_view text, int missing,
                                          bool keep_final_dots = false) const;
  static std::string Key(const host::DosPath& path);
  // A name deleted, or a name on its way removed: 0, or the error of a
  // lookup that finds nothing there.
  int Gone(const host::DosPath& path, int missing) const;
  // ExaminePath as the run sees it; `host_file` is the identity on the host.
  int Examine(std::string_view path, PathFacts& facts, FileId* host_file = nullptr);
  FileId Placed(FileId host_file, FileId real_parent) const;
  uint16_t AttributesOf(FileId id, uint16_t on_host) const;
  int EffectiveAttributes(std::string_view name, const PathFacts& facts, uint16_t& attributes);
  bool SharingDenied(FileId id, bool deny_all) const;
  Handle AddEntry(OpenEntry entry);
  bool Admit(SearchState& state, FindRecord& record);
  int NextAdmitted(SearchHandle search, FindRecord& record);
  int ReadHost(OpenEntry& entry, InnerFile& inner, char* buffer, uint32_t count, uint32_t& moved);
  uint64_t LogicalEnd(const OpenEntry& entry) const;
  int Refused(const std::string& path, bool directory, int error, Refusal why);

  host::NameRules rules_;
  EntryCounter count_entries_;
  // The drive and directories the wrapped disk stands at, kept alike so
  // that a relative name reads here as it reads there.
  int current_drive_ = 3;
  host::CurrentDirectories current_dirs_;

  std::map<Handle, OpenEntry> files_;
  std::map<FileId, InnerFile> inner_files_;
  std::map<FileId, Patch> patches_;
  std::map<SearchHandle, SearchState> searches_;
  // Names deleted or removed, by the directory they were in.
  std::map<std::string, std::set<std::string>> deleted_;
  // Attributes set, by identity.
  std::map<FileId, uint16_t> attributes_;
  // The new files, by the old file and the directory it really lies in:
  // another name of the old file elsewhere (a hard link) keeps it.
  std::map<std::pair<FileId, FileId>, NewFile> placed_;
  std::set<FileId> replaced_host_files_;
  std::map<FileId, NewFile> new_files_;
  std::map<FileId, FileId> host_file_of_;
  uint64_t next_new_file_ = 0;

  std::vector<Replacement> replacements_;
  std::vector<Removal> removals_;
};

}  // namespace vexa
