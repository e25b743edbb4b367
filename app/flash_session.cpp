// The update client's file view: uploads into "flash0" and the generated information files.
#include "flash_session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "about.h"
#include "cal/fs/CalFile.h"
#include "console.h"
#include "flash_session_generated.h"

namespace quarn {

namespace {

constexpr const char* kAccess = "/manifest/access";
// The limit covers the session's whole list of ids, not a single request.
constexpr size_t kMaxRequestedIds = 4096;
constexpr uint16_t kUpdatePrepared = 1, kUpdateFailed = 3;
constexpr uint16_t kHmiState = 255;

// Generated files: the name an update client asks for, and what is built for it.
enum class Generated { Version, HmiStatus, Detailed, Standard, Access, UpdateStatus };
// Built on first use. Two names may lead to one kind, as "/hmi/status" and "/hmi/status.bin" do.
const std::map<std::string, Generated>& generatedFiles() {
  static const std::map<std::string, Generated> files = {
      {"/manifest/access", Generated::Access},
      {"/protocol/version", Generated::Version},
      {"/hmi/status", Generated::HmiStatus},
      {"/manifest/detailed", Generated::Detailed},
      {"/manifest/standard", Generated::Standard},
      {"/update/status", Generated::UpdateStatus},
      {"/status/hmi.ver", Generated::Version},
      {"/hmi/status.bin", Generated::HmiStatus},
      {"/manifest/aboutDetailed.stat", Generated::Detailed},
      {"/manifest/about.stat", Generated::Standard},
      {"/update/update.stat", Generated::UpdateStatus}};
  return files;
}

// Extensions of data-model files, stored below the firmware's data-model folder.
const char* const kDataModelExtensions[] = {"json", "qrdm", "lson", "lbdm", "cson", "cbdm"};
// Names an upload may not take: the boot counter and the files the boot loader keeps for itself.
const char* const kReservedNames[] = {"startup.mon", "keystore", "keystore.sw", "keystore.hw", "logs"};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
// Searching backwards from position 0 can match only at the start.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Sets the flag on failure and leaves it alone on success, so one flag can gather the result of
// several files.
void closeFile(file_TFS* f, bool& failed) {
  CalFflush(f);
  if (CalFclose(f) != 0) failed = true;
}

}  // namespace

bool plainUploadName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return false;
  if ("/flash0/" + name == kUploadRecord) return false;
  return std::none_of(std::begin(kReservedNames), std::end(kReservedNames),
                      [&](const char* r) { return name == r; });
}

FlashSession::FlashSession(XFS_volume_mount_status_s& mountStatus) : mountStatus_(mountStatus) {
  // These names decide which paths may be opened outside the upload modes.
  for (const auto& file : generatedFiles()) generated_.insert(file.first);
  loadMetaData(info_);
}

// Uploads the client left open are closed here; a failure has nobody left to report to.
FlashSession::~FlashSession() {
  bool failed = false;
  for (auto& e : entries_)
    if (e.second.file) closeFile(e.second.file, failed);
}

// An unknown handle also marks the session as failed, which the update status then shows. The
// pointer is into the map, so it must not be used after the entry is erased.
FlashSession::Entry* FlashSession::find(int handle) {
  const auto it = entries_.find(handle);
  if (it == entries_.end()) {
    error_ = true;
    return nullptr;
  }
  return &it->second;
}

int FlashSession::add(Entry entry) {
  // Numbers only go up, so a closed handle is not given to a later file.
  const int handle = nextHandle_++;
  entries_.emplace(handle, std::move(entry));
  return handle;
}

// Sorts a request into a stored upload, an entry in memory or a refusal. The two upload modes
// write; other modes reach only the generated files.
int FlashSession::open(const std::string& path, int mode) {
  std::string lower = path;
  // The lower-case copy is used only for choosing the way; the file is stored under the name as
  // the client wrote it.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (mode == kUploadMode || mode == kUploadModeAlt) {
    // A package description is taken and dropped: it is not part of the firmware.
    if (contains(path, "package.json")) return memoryEntry(path, mode);
    // Manifest files outside the upload's own folder would be dropped: say so instead of
    // answering as if they were stored.
    if (contains(lower, "/update/files/meta/morwen.")) return kNotSupported;
    // Applies once an ordinary file has fixed the upload folder; a manifest that comes before it
    // is accepted from any subfolder.
    if (contains(lower, "meta/morwen.") && !uploadFolder_.empty() && !contains(path, uploadFolder_.c_str()))
      return kNotSupported;
    if (startsWith(lower, "/update/files")) return upload(path, lower);
    return kNotSupported;
  }
  return memoryEntry(path, mode);
}

int FlashSession::upload(const std::string& path, const std::string& lower) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (!plainUploadName(name)) {
    error_ = true;
    return kBadHandle;
  }
  if (!prepared_) {
    if (int r = handleFlashMountStatus()) return r;
    prepared_ = true;
  }
  const size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
  std::string target;
  if (contains(lower, "meta/morwen.")) {
    target = "/flash0/META/" + name;
  } else {
    if (uploadFolder_.empty()) uploadFolder_ = path.substr(0, slash + 1);
    target = "/flash0/" + name;
    for (const char* e : kDataModelExtensions)
      if (ext == e) target = "/flash0/dataModels/firmware/" + name;
  }
  const std::string parent = target.substr(0, target.rfind('/'));
  // Named in the record before the file exists: a cut in between leaves a name without a file.
  // The folders' files need no record: the check empties their folders.
  if (parent == "/flash0" && !recordUpload(name)) {
    error_ = true;
    return kIoError;
  }
  if (CalIsDir(parent.c_str()) != 0) CalMkdirRecursive(parent, 0777);
  file_TFS* f = CalFopen(target.c_str(), "w");
  if (!f) {
    error_ = true;
    return kBadHandle;
  }
  Entry e;
  e.path = target;
  e.file = f;
  return add(std::move(e));
}

// Makes an entry with no file behind it. In an upload mode any path is taken, which is how a
// package description is accepted and its data dropped; otherwise the path must be a generated
// name, in exact case.
int FlashSession::memoryEntry(const std::string& path, int mode) {
  if (generated_.count(path) == 0 && mode != kUploadMode && mode != kUploadModeAlt) return kNotSupported;
  Entry e;
  e.path = path;
  return add(std::move(e));
}

int FlashSession::close(int handle) {
  Entry* e = find(handle);
  if (!e) return kBadHandle;
  bool failed = false;
  if (e->file) closeFile(e->file, failed);
  // The entry goes even if closing the file failed, so the client cannot retry with the same
  // handle.
  entries_.erase(handle);
  if (failed) {
    error_ = true;
    return kIoError;
  }
  return 0;
}

int FlashSession::pathOperation(const std::string&) { return kNotSupported; }

// Copies from content that size has built, so size must be called first; until then the content is
// empty and a read returns 0.
int FlashSession::read(int handle, void* out, unsigned length, int offset) {
  Entry* e = find(handle);
  if (!e) return kBadHandle;
  if (offset < 0) return kBadOffset;
  // A read that crosses the end gives 0 and not a shorter piece: with 100 bytes, offset 90 and
  // length 20 make 110. The 64-bit sum cannot wrap.
  if (uint64_t(unsigned(offset)) + length > e->content.size()) return 0;
  if (length) std::memcpy(out, e->content.data() + offset, length);
  return int(length);
}

int FlashSession::write(int handle, const void* data, unsigned length, int offset) {
  Entry* e = find(handle);
  if (!e) return kBadHandle;
  if (e->file) {
    if (offset < 0 || uint64_t(unsigned(offset)) != e->position) {
      error_ = true;
      return kBadOffset;
    }
    if (CalFwrite(data, 1, length, e->file) != length) {
      error_ = true;
      bool failed = false;
      closeFile(e->file, failed);
      // What the refused upload stored is of no use, and may fill the volume.
      RemoveFile(e->path);
      entries_.erase(handle);
      return kIoError;
    }
    e->position += length;
    return int(length);
  }
  if (startsWith(e->path, kAccess)) requestIds(data, length);
  return int(length);
}

void FlashSession::requestIds(const void* data, unsigned length) {
  // Read only what verifies, and never more ids than a client can sensibly ask for.
  flatbuffers::Verifier verifier(static_cast<const uint8_t*>(data), length);
  if (!verifier.VerifyBuffer<fb::AccessRequest>(nullptr)) return;
  const auto* ranges = flatbuffers::GetRoot<fb::AccessRequest>(data)->ranges();
  if (!ranges) return;
  for (const fb::IdRange* r : *ranges) {
    // Both ends belong to the range: 10 to 12 adds three ids, and a first above the last adds
    // none. The 64-bit counter can pass 4294967295, where a 32-bit one would wrap to 0 and go on.
    for (uint64_t id = r->first(); id <= r->last() && requestedIds_.size() < kMaxRequestedIds; ++id)
      requestedIds_.push_back(uint32_t(id));
  }
}

// Produces the bytes of a generated file from the session's present state. Building the update
// status also changes that state.
void FlashSession::build(Entry& e) {
  const auto kind = generatedFiles().find(e.path);
  // A path missing from the table got here by its "/manifest/access" prefix, so it is treated as
  // an access file.
  const Generated what = kind != generatedFiles().end() ? kind->second : Generated::Access;
  flatbuffers::FlatBufferBuilder b(1024);
  switch (what) {
    case Generated::Version:
      b.Finish(fb::CreateProtocolVersion(b, 1, 34, 1, b.CreateString(""), 1));
      break;
    case Generated::HmiStatus: {
      fb::HmiStatusBuilder h(b);
      h.add_state(kHmiState);
      // When nothing is prepared the field is left out, and a reader sees the schema's default.
      if (prepared_) h.add_prepared(true);
      b.Finish(h.Finish());
      break;
    }
    case Generated::UpdateStatus: {
      fb::UpdateStatusBuilder u(b);
      if (error_ || prepared_) {
        // An error outweighs a prepared update. With neither, the state field is left out.
        u.add_state(error_ ? kUpdateFailed : kUpdatePrepared);
        // The next upload checks the volume again, but never while this upload still writes:
        // that check would remove what it stored.
        const bool uploading = std::any_of(entries_.begin(), entries_.end(),
                                           [](const auto& x) { return x.second.file != nullptr; });
        // With no upload open and no error, the first build reports state 1 and the next one
        // leaves the state out. An error is not cleared here and goes on being reported as 3.
        if (!uploading) prepared_ = false;
      }
      b.Finish(u.Finish());
      break;
    }
    case Generated::Detailed:
      provideAboutImplementation(info_, e.content, isAnyAboutItem);
      // Returns instead of breaking, because the content is already filled and the copy at the end
      // would replace it with the unused builder's bytes.
      return;
    case Generated::Standard:
      provideAboutImplementation(info_, e.content, isStandardAboutItem);
      return;
    case Generated::Access: {
      AboutDataProvider provider;
      provider.items = info_;
      std::vector<unsigned long> ids(requestedIds_.begin(), requestedIds_.end());  // kept for the next size
      provider.provideAboutAccess(ids, e.content);
      return;
    }
  }
  e.content.assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Builds the content anew on each call for a generated file, so a client asks for the size, then
// reads that many bytes, and asks again for fresh data. An open upload answers 0.
int FlashSession::size(int handle) {
  Entry* e = find(handle);
  if (!e) return kBadHandle;
  if (e->file) return 0;
  if (generated_.count(e->path) || startsWith(e->path, kAccess)) build(*e);
  return int(e->content.size());
}

}  // namespace quarn
