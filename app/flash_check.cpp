// The flash volume check before an upload: "flash0" made usable again and what the old firmware
// left behind removed.
#include <cerrno>
#include <set>

#include "boot_counter.h"
#include "cal/fs/CalFile.h"
#include "console.h"
#include "flash_load.h"
#include "flash_session.h"
#include "kesh/manifest.h"

namespace quarn {

namespace {

const char* const kCleanUp[] = {
    "/flash0/dataModels/dynamic", "/flash0/dataModels/firmware", "/flash0/dataModels/release",
    // The application's own folders on both volumes.
    "/flash0/appl", "/flash0/dataModels/application", "/flash0/dataModels/custom",
    "/flash1/appl", "/flash1/dataModels/application", "/flash1/dataModels/custom",
    "/flash0/META", "/flash0/nodes", "/flash0/dataModels/nodes", "/flash0/dataModels/fakeNodes"};
const char* const kImageSuffixes[] = {"vbit", "lbit", "cbit", "bin", "lbin", "cbin", "vecc"};
constexpr const char* kPluginOptions = "/flash1/pluginOptions";
constexpr const char* kFlash0 = "flash0";
constexpr size_t kMaxName = XFS_NAME_MAX;  // no file name is longer
constexpr size_t kMaxManifest = 256 * 1024;

// The name must be longer than the suffix, so a file called just ".bin" does not match.
bool endsWith(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Tries the mild way first: if the mount call succeeds, nothing is erased. Only after it fails is
// the volume erased and then created, and a failure there throws to handleFlashMountStatus.
void recreateVolume() {
  logWithPrefix(kPrefix, "flash0 volume is corrupted. Starting to recreate the volume.");
  logWithPrefix(kPrefix, "Trying to format flash0!");
  if (mount_TFS(kFlash0) == 0) {
    logWithPrefix(kPrefix, "Format succesful.");
    return;
  }
  logWithPrefix(kPrefix, "Could not format format flash0!");
  logWithPrefix(kPrefix, "Starting to erase flash0!");
  if (XFSEraseFlashVolume(kFlash0) != 0) throw BlockEraseError();
  logWithPrefix(kPrefix, "Finished erasing flash0!");
  if (XFSCreateFlashVolume(kFlash0) != 0) throw VolumeCreationError();
}

// A plain file that is there: not a folder, not missing.
bool isFile(const std::string& path) {
  return CalIsDir(path.c_str()) != 0 && xfs_access(path.c_str(), 0) == 0;
}

void removeFromRoot(const std::string& name) {
  if (CalRemove(("/flash0/" + name).c_str()) != 0)
    throw std::runtime_error("Failed to remove " + name + " error code " + std::to_string(errno));
}

// Hands each piece of a file to `use` until it answers false; false when the file cannot be opened.
template <typename Use>
bool readPieces(const char* path, Use use) {
  file_TFS* f = CalFopen(path, "r");
  if (!f) return false;
  char buf[1024];
  size_t n;
  while ((n = CalFread(buf, 1, sizeof buf, f)) > 0 && use(buf, n)) {
  }
  CalFclose(f);
  return true;
}

// A small file's bytes; empty when it is missing, unreadable or larger than the limit.
std::string readSmallFile(const char* path, size_t limit) {
  std::string out;
  readPieces(path, [&](const char* piece, size_t n) { return out.append(piece, n).size() <= limit; });
  if (out.size() > limit) out.clear();
  return out;
}

// The names in the upload record, complete lines only: a cut append leaves part of a name.
std::set<std::string> recordedUploads() {
  std::set<std::string> names;
  std::string line;
  bool tooLong = false;
  readPieces(kUploadRecord, [&](const char* piece, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (piece[i] != '\n') {
        tooLong = tooLong || line.size() >= kMaxName;
        if (!tooLong) line += piece[i];
        continue;
      }
      if (!tooLong) names.insert(line);
      line.clear();
      tooLong = false;
    }
    return true;
  });
  return names;
}

// The files the old set's manifest lists; none when it does not parse.
std::set<std::string> oldSetFiles() {
  std::set<std::string> names;
  const std::string text = readSmallFile(kManifestPath, kMaxManifest);
  if (text.empty()) return names;
  try {
    const kesh::manifest m(kesh_gsl::span<unsigned char const>(reinterpret_cast<const unsigned char*>(text.data()),
                                                               text.size()));
    for (const kesh::manifest::component& c : m.components()) names.insert(c.name);
  } catch (const std::exception&) {
    // Its text would fill the log: the suffixes and the record still find the old files.
    logWithPrefix(kPrefix, "The old manifest does not parse: its files are found by their names alone");
  }
  return names;
}

// The old images in the volume's root. Names are collected first: removing while the folder is
// read would skip entries.
void removeOldImages() {
  dir_TFS* dir = CalOpenDir("/flash0/");
  if (!dir) throw std::runtime_error("Unable to open /flash0/");
  std::vector<std::string> doomed;
  stat_TFS st{};
  while (dirent_TFS* e = CalReadDir(dir, &st)) {
    if ((st.st_mode & XFS_S_IFMT) == XFS_S_IFDIR) continue;
    const std::string name = e->d_name;
    for (const char* suffix : kImageSuffixes) {
      if (endsWith(name, std::string(".") + suffix)) {
        doomed.push_back(name);
        break;
      }
    }
  }
  if (CalCloseDir(dir) != 0) throw std::runtime_error("Directory close failed " + std::to_string(errno));
  for (const std::string& name : doomed) removeFromRoot(name);
}

}  // namespace

// Creates missing parents first. For "/flash0/a/b" it goes back through "/flash0/a" and "/flash0"
// to the empty string, where the recursion stops, and then creates on the way out. An existing
// folder is left as it is, with its own mode.
void CalMkdirRecursive(std::string path, unsigned short mode) {
  if (path.empty() || path.find('/') == std::string::npos) return;
  // Cleared so that the test below sees the reason given by this CalIsDir call and not an older
  // one.
  errno = 0;
  if (CalIsDir(path.c_str()) == 0) return;
  // Only a missing path is created; another reason, such as a file in the way, falls through to
  // the exception.
  if (errno == XFS_ENOENT) {
    CalMkdirRecursive(path.substr(0, path.rfind('/')), mode);
    if (CalMkdir(path.c_str(), mode) == 0) return;
  }
  throw std::runtime_error("CalMkdirRecursive(): CalMkdir failed while trying to create " + path + ", errno " +
                           std::to_string(errno));
}

// Empties a folder by deleting and recreating it. Failures to examine or delete are logged and
// skipped, but a failure to recreate throws and so ends the whole check.
void FlashSession::CleanFolderContents(const std::string& path) {
  if (CalIsDir(path.c_str()) != 0) return;
  stat_TFS st{};
  if (CalStat(path.c_str(), &st) != 0) {
    logWithPrefix(kPrefix, "FlashSession::CleanFolderContents(): CalStat failed while trying to clean %s, errno %d",
                  path.c_str(), errno);
    return;
  }
  // Taken before the deletion, because the new folder is to get the old one's mode.
  const auto mode = static_cast<unsigned short>(st.st_mode);
  if (CalRmdirRecursive(path.c_str()) != 0) {
    logWithPrefix(kPrefix,
                  "FlashSession::CleanFolderContents(): CalRmdirRecursive failed while trying to clean %s, errno %d",
                  path.c_str(), errno);
    return;
  }
  CalMkdirRecursive(path, mode);
}

void FlashSession::RemoveFile(const std::string& path) {
  if (!isFile(path)) return;
  if (CalRemove(path.c_str()) != 0)
    logWithPrefix(kPrefix, "FlashSession::RemoveFile(): CalRemove failed while trying to remove %s, errno %d",
                  path.c_str(), errno);
}

bool FlashSession::recordUpload(const std::string& name) {
  if (recorded_.count(name)) return true;
  file_TFS* f = CalFopen(kUploadRecord, "a");
  if (!f) return false;
  const std::string line = name + "\n";
  bool failed = CalFwrite(line.data(), 1, line.size(), f) != line.size();
  if (CalFclose(f) != 0) failed = true;
  if (!failed) recorded_.insert(name);
  return !failed;
}

// Before the folders and the manifest go: a cut in between leaves a manifest whose files the next
// check still finds.
void FlashSession::removeEarlierUploads() {
  std::set<std::string> names = recordedUploads();
  names.merge(oldSetFiles());
  for (const std::string& name : names) {
    if (plainUploadName(name) && isFile("/flash0/" + name)) removeFromRoot(name);
  }
  RemoveFile(kUploadRecord);
  recorded_.clear();
}

int FlashSession::handleFlashMountStatus() {
  try {
    if (mountStatus_.creationFailed == 1) {
      recreateVolume();
      mountStatus_.creationFailed = 0;
    }
    removeEarlierUploads();
    for (const char* folder : kCleanUp) CleanFolderContents(folder);
    RemoveFile(kBootCounterFile);
    CleanFolderContents(kPluginOptions);
    removeOldImages();
    return 0;
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "Exception - \"%s\" - caught. Returning error", e.what());
    return kIoError;
  }
}

}  // namespace quarn
